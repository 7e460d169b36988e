#pragma once
// A real HTTP server on 127.0.0.1 (random port). It serves a folder as a static
// web server would, answers single paths with replies that a test sets (errors,
// dropped connections, bodies without a length, a file that answers ranges),
// and records every request with its Range and If-Range, so tests can count
// what the client fetched and read how it asked.
//
// On Linux it runs inside the test process. Under Wine it is a native Linux
// process (test_server_daemon) driven over its control port, so the same test
// code runs on both; a folder it serves must then be on drive Z:, the Linux
// file system as Wine shows it.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_reply.h"

#ifndef _WIN32
#include <functional>
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
#endif

namespace freshen::testing {

class TestServer {
 public:
  using Handler = ServerReply;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string Url() const;
  int Port() const;

  // Serves files below `folder` for every path no handler claims.
  void ServeFolder(const std::string& folder);
  // Answers `path` (without query) with `handler`; replaces an earlier one.
  void Handle(const std::string& path, Handler handler);
  void Respond(const std::string& path, const std::string& body, int status = 200);
  void Forget(const std::string& path);

  // Ready-made replies.
  static Handler Body(std::string body, int status = 200);
  static Handler Status(int status);
  static Handler DropAfter(std::string body, size_t sentBytes);  // announces the whole length, sends a part, closes
  static Handler Chunked(std::string body);                      // no Content-Length
  static Handler Redirect(std::string location);
  // Sends `body` in pieces of `piece` bytes with `pause` after each (no Content-Length).
  static Handler Trickle(std::string body, size_t piece, std::chrono::milliseconds pause);
  // Accepts the request and answers nothing until the server stops.
  static Handler Stall();
  // `body` as a file that answers ranges, honoured unless the reply's `ranges` says otherwise
  // (ServerReply::Kind::kRangedFile).
  static Handler RangedFile(std::string body, std::string etag, std::string lastModified);

#ifndef _WIN32
  // A reply no value describes (a test that reads the request's headers); in process only.
  using Custom = std::function<void(const httplib::Request&, httplib::Response&)>;
  void HandleWith(const std::string& path, Custom handler);
#endif

  // Requests so far, in order, with the headers the tests read.
  std::vector<SeenRequest> Seen() const;
  // Requests so far, "path?query" each, in order.
  std::vector<std::string> Requests() const;
  // How many requests asked for `path` (query ignored).
  int Count(const std::string& path) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace freshen::testing
