#pragma once
// libcurl's sockets are never inherited by a program freshen starts. On Linux
// connections are opened close-on-exec, and the socket pair libcurl makes for
// wake-ups is marked after each transfer; Windows starts programs without
// inheriting handles, and sockets are made non-inheritable as well.
// libcurl's types stay with the downloader: only its socket type shows here.

#include <curl/curl.h>

#include <cstdint>
#include <map>

namespace freshen {

// Open descriptors by number, with what each is open on (an inode): another
// thread may close one and libcurl get the same number back for something new.
using DescriptorSnapshot = std::map<int, uint64_t>;
DescriptorSnapshot OpenDescriptors();

// Local sockets that appeared since `before` and lack close-on-exec get it.
void MarkNewLocalSocketsCloseOnExec(const DescriptorSnapshot& before);

// CURLOPT_OPENSOCKETFUNCTION: a socket no started program inherits.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address);

}  // namespace freshen
