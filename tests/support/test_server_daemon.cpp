// Test servers for the tests under Wine, as a native Linux process: a control
// port on 127.0.0.1 makes, drives and ends TestServers (tests/support/
// test_server_windows.cpp is its client). Writes its control URL to DIR/url and
// ends after an hour at the latest, so an interrupted test run leaves nothing.
//
//   test_server_daemon DIR
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/test_server.h"

namespace {

using freshen::testing::ServerReply;
using freshen::testing::TestServer;

constexpr auto kLifetime = std::chrono::hours(1);

class Servers {
 public:
  int Start() {
    auto server = std::make_unique<TestServer>();
    const int port = server->Port();
    std::lock_guard lock(mutex_);
    servers_[port] = std::move(server);
    return port;
  }

  void End(int port) {
    std::unique_ptr<TestServer> ended;
    std::lock_guard lock(mutex_);
    if (const auto found = servers_.find(port); found != servers_.end()) {
      ended = std::move(found->second);
      servers_.erase(found);
    }
  }

  // The server on `port`; null when there is none. Servers end only on request, after their test.
  TestServer* Find(int port) {
    std::lock_guard lock(mutex_);
    const auto found = servers_.find(port);
    return found == servers_.end() ? nullptr : found->second.get();
  }

 private:
  std::mutex mutex_;
  std::map<int, std::unique_ptr<TestServer>> servers_;
};

void Refuse(httplib::Response& response, const std::string& why) {
  response.status = 400;
  response.set_content(why, "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: test_server_daemon DIR\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  Servers servers;
  httplib::Server control;

  control.Post("/servers", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::to_string(servers.Start()), "text/plain");
  });
  control.Delete(R"(/servers/(\d+))", [&](const httplib::Request& request, httplib::Response&) {
    servers.End(std::stoi(request.matches[1]));
  });
  control.Get(R"(/servers/(\d+)/seen)", [&](const httplib::Request& request, httplib::Response& response) {
    TestServer* server = servers.Find(std::stoi(request.matches[1]));
    if (!server) return Refuse(response, "no such server");
    response.set_content(freshen::testing::SeenAsText(server->Seen()), "text/plain");
  });
  control.Post(R"(/servers/(\d+)/(\w+))", [&](const httplib::Request& request, httplib::Response& response) {
    TestServer* server = servers.Find(std::stoi(request.matches[1]));
    if (!server) return Refuse(response, "no such server");
    const std::string action = request.matches[2];
    if (action == "folder") {
      server->ServeFolder(request.body);
    } else if (action == "clear") {
      server->ClearRequests();
    } else if (action == "forget" && request.has_param("path")) {
      server->Forget(request.get_param_value("path"));
    } else if (action == "handle" && request.has_param("path")) {
      std::map<std::string, std::string> fields;
      for (const auto& [key, value] : request.params) fields[key] = value;
      ServerReply reply;
      if (!freshen::testing::ReplyFromFields(fields, request.body, reply)) return Refuse(response, "bad reply");
      server->Handle(request.get_param_value("path"), std::move(reply));
    } else {
      return Refuse(response, "unknown request " + action);
    }
  });

  const int port = control.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "test_server_daemon: cannot bind a loopback port\n";
    return 1;
  }
  std::thread ending([&control] {
    std::this_thread::sleep_for(kLifetime);
    control.stop();
  });
  ending.detach();
  { std::ofstream(folder / "url.tmp") << "http://127.0.0.1:" << port << "/\n"; }
  std::filesystem::rename(folder / "url.tmp", folder / "url");
  control.listen_after_bind();
  std::quick_exit(0);  // the servers' threads may still be in a stalled reply
}
