#include "tests/support/test_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace freshen::testing {

TestServer::TestServer() {
  server_.Get(".*",
              [this](const httplib::Request& request, httplib::Response& response) { Dispatch(request, response); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  stopping_.store(true);
  server_.stop();
  thread_.join();
}

std::string TestServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void TestServer::ServeFolder(const std::string& folder) {
  std::lock_guard lock(mutex_);
  folder_ = folder;
}

void TestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TestServer::Respond(const std::string& path, const std::string& body, int status) {
  Handle(path, [body, status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, "application/octet-stream");
  });
}

void TestServer::Forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  handlers_.erase(path);
}

TestServer::Handler TestServer::Status(int status) {
  return [status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content("error page " + std::to_string(status), "text/html");
  };
}

TestServer::Handler TestServer::DropAfter(std::string body, size_t sentBytes) {
  return [body = std::move(body), sentBytes](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [body, sentBytes](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset >= sentBytes) return false;  // closes the connection
                                    sink.write(body.data() + offset, sentBytes - offset);
                                    return true;
                                  });
  };
}

TestServer::Handler TestServer::Chunked(std::string body) {
  return [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      const size_t piece = std::min<size_t>(body.size() - offset, 4096);
      sink.write(body.data() + offset, piece);
      return true;
    });
  };
}

TestServer::Handler TestServer::Redirect(std::string location) {
  return [location = std::move(location)](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(location);
  };
}

TestServer::Handler TestServer::Trickle(std::string body, size_t piece, std::chrono::milliseconds pause) {
  return [body = std::move(body), piece, pause](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [body, piece, pause](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          // A write to a client that has gone fails and ends the provider.
          if (!sink.write(body.data() + offset, std::min(piece, body.size() - offset))) return false;
          std::this_thread::sleep_for(pause);
          return true;
        });
  };
}

TestServer::Handler TestServer::Stall() {
  return [this](const httplib::Request&, httplib::Response& response) {
    while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    response.status = 503;
  };
}

void TestServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    std::string query;
    for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
    requests_.push_back(request.path + query);
    if (const auto found = handlers_.find(request.path); found != handlers_.end()) handler = found->second;
    folder = folder_;
  }
  if (handler) {
    handler(request, response);
    return;
  }
  const std::filesystem::path file = std::filesystem::path(folder) / request.path.substr(1);
  std::error_code ec;
  if (folder.empty() || request.path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file, ec)) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  response.set_content(body.str(), "application/octet-stream");
}

std::vector<std::string> TestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TestServer::Count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const std::string& request : requests_) {
    if (request.substr(0, request.find('?')) == path) ++count;
  }
  return count;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace freshen::testing
