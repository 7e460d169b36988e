#include <winsock2.h>

#include "services/socket_inheritance.h"

namespace freshen {

// No started program inherits a handle (CreateProcessW is called without
// inheritance), so there is nothing to mark.
DescriptorSnapshot OpenDescriptors() { return {}; }
void MarkNewLocalSocketsCloseOnExec(const DescriptorSnapshot&) {}

curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace freshen
