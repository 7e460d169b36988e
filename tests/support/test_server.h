#pragma once
// A real HTTP server on 127.0.0.1 (random port) inside the test process. It serves
// a folder as a static web server would, answers single paths with handlers that
// a test sets (errors, dropped connections, bodies without a length), and records
// every request so tests can count what the client fetched.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace freshen::testing {

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT/"
  std::string Url() const;
  int Port() const { return port_; }

  // Serves files below `folder` for every path no handler claims.
  void ServeFolder(const std::string& folder);
  // Answers `path` (without query) with `handler`; replaces an earlier one.
  void Handle(const std::string& path, Handler handler);
  void Respond(const std::string& path, const std::string& body, int status = 200);
  void Forget(const std::string& path);

  // Ready-made misbehaviours.
  static Handler Status(int status);
  static Handler DropAfter(std::string body, size_t sentBytes);  // announces the whole length, sends a part, closes
  static Handler Chunked(std::string body);                      // no Content-Length
  static Handler Redirect(std::string location);
  // Sends `body` in pieces of `piece` bytes with `pause` after each (no Content-Length).
  static Handler Trickle(std::string body, size_t piece, std::chrono::milliseconds pause);
  // Accepts the request and answers nothing until the server stops.
  Handler Stall();

  // Requests so far, "path?query" each, in order.
  std::vector<std::string> Requests() const;
  // How many requests asked for `path` (query ignored).
  int Count(const std::string& path) const;
  void ClearRequests();

 private:
  void Dispatch(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::string folder_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> requests_;
};

}  // namespace freshen::testing
