// The test server inside the test process (Linux), on cpp-httplib.
#include "tests/support/test_server.h"

#include <httplib.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

namespace freshen::testing {
namespace {

using Answer = std::variant<ServerReply, TestServer::Custom>;

// Formats the time as an HTTP date in UTC, such as "Sun, 06 Nov 1994 08:49:37 GMT"; 64 characters
// are more than this format needs.
std::string HttpDate(std::time_t when) {
  char text[64];
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Announces the whole `body`, sends `sent` bytes of it and closes the connection.
void SendPart(const std::string& body, size_t sent, httplib::Response& response) {
  // The Content-Length header announces the whole body, but only `sent` bytes are ever provided,
  // so the client sees a connection that closes early.
  response.set_content_provider(body.size(), "application/octet-stream",
                                [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                  // With a 100-byte body and sent = 40, the first call writes
                                  // bytes 0 to 39, and the next call, at offset 40, returns false
                                  // and ends the connection.
                                  if (offset >= sent) return false;  // closes the connection
                                  sink.write(body.data() + offset, sent - offset);
                                  return true;
                                });
}

// Whether a ranged file answers `request` with its whole body rather than a range.
bool AnswersWhole(const ServerReply& reply, const httplib::Request& request) {
  const std::string range = request.get_header_value("Range");
  const std::string ifRange = request.get_header_value("If-Range");
  const bool stillValid = ifRange.empty() || ifRange == reply.etag || ifRange == reply.lastModified;
  // The answer is the whole body when there is no "bytes=" Range header, when an If-Range header
  // names neither the ETag nor the Last-Modified value, or when ranges are set to be ignored.
  return range.rfind("bytes=", 0) != 0 || !stillValid || reply.ranges == ServerReply::Ranges::kIgnored;
}

void PlayRangedFile(const ServerReply& reply, const httplib::Request& request, httplib::Response& response) {
  // The answer is the reply's own, not the library's range handling.
  const_cast<httplib::Request&>(request).ranges.clear();
  if (!reply.etag.empty()) response.set_header("ETag", reply.etag);
  if (!reply.lastModified.empty()) response.set_header("Last-Modified", reply.lastModified);
  response.set_header("Date", HttpDate(std::time(nullptr)));
  const std::string& body = reply.body;
  if (!AnswersWhole(reply, request)) {
    // stoul reads only the leading digits after "bytes=", so "bytes=500-" gives a start of 500.
    size_t start = std::stoul(request.get_header_value("Range").substr(6));
    // kWrongStart answers from half the requested start: a request for 500 gets a reply from 250.
    if (reply.ranges == ServerReply::Ranges::kWrongStart) start /= 2;
    if (reply.ranges == ServerReply::Ranges::kUnsatisfiable || start >= body.size()) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
      return;
    }
    response.status = 206;
    // The range always runs to the last byte: a 1000-byte body from 250 gives "bytes
    // 250-999/1000".
    response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
                                             "/" + std::to_string(body.size()));
    response.set_content(body.substr(start), "application/octet-stream");
    return;
  }
  response.status = 200;
  // A nonzero cutFirstAfter sends only that many bytes of a whole answer; Dispatch resets it in
  // its stored copy so that only the first whole answer is cut.
  if (reply.cutFirstAfter == 0) {
    response.set_content(body, "application/octet-stream");
  } else {
    SendPart(body, reply.cutFirstAfter, response);
  }
}

void Play(const ServerReply& reply, const httplib::Request& request, httplib::Response& response,
          const std::atomic<bool>& stopping) {
  switch (reply.kind) {
    case ServerReply::Kind::kBody:
      response.status = reply.status;
      // Non-200 bodies are marked as text/html, in the way error pages are.
      response.set_content(reply.body, reply.status == 200 ? "application/octet-stream" : "text/html");
      return;
    case ServerReply::Kind::kDropAfter: SendPart(reply.body, reply.sentBytes, response); return;
    case ServerReply::Kind::kChunked:
    case ServerReply::Kind::kTrickle: {
      // Chunked mode always uses 4096-byte pieces; trickle mode uses the reply's own piece size
      // and pause.
      const size_t piece = reply.kind == ServerReply::Kind::kChunked ? 4096 : reply.piece;
      const auto pause = reply.pause;
      response.set_chunked_content_provider(
          "application/octet-stream", [body = reply.body, piece, pause](size_t offset, httplib::DataSink& sink) {
            // Once the offset reaches the end, sink.done() ends the chunked body and the
            // connection stays usable.
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            // A write to a client that has gone fails and ends the provider.
            if (!sink.write(body.data() + offset, std::min(piece, body.size() - offset))) return false;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            return true;
          });
      return;
    }
    case ServerReply::Kind::kRedirect: response.set_redirect(reply.location); return;
    // A stall holds the worker thread until the destructor sets `stopping`, then answers 503 so
    // that the server can shut down.
    case ServerReply::Kind::kStall:
      while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      response.status = 503;
      return;
    case ServerReply::Kind::kRangedFile: PlayRangedFile(reply, request, response); return;
  }
}

}  // namespace

struct TestServer::Impl {
  // Every request is first recorded in `seen`. Under the lock, the answer and the folder are
  // copied out, so replies that are slow or stall run without holding the mutex.
  void Dispatch(const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    bool answered = false;
    std::string folder;
    {
      std::lock_guard lock(mutex);
      std::string query;
      // The query is rebuilt from httplib's parsed parameters, in their order within
      // request.params, so the recorded text need not match the raw query exactly.
      for (const auto& [key, value] : request.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
      seen.push_back({request.path + query, request.get_header_value("Range"), request.get_header_value("If-Range")});
      if (const auto found = answers.find(request.path); found != answers.end()) {
        answer = found->second;
        answered = true;
        // A ranged file's cut is for its first whole answer only.
        auto* stored = std::get_if<ServerReply>(&found->second);
        // The stored reply's cut is cleared, but the local copy keeps it, so this whole answer is
        // cut and later ones are sent in full.
        if (stored && stored->kind == ServerReply::Kind::kRangedFile && AnswersWhole(*stored, request)) {
          stored->cutFirstAfter = 0;
        }
      }
      folder = this->folder;
    }
    if (answered) {
      if (const auto* reply = std::get_if<ServerReply>(&answer)) {
        Play(*reply, request, response, stopping);
      } else {
        std::get<Custom>(answer)(request, response);
      }
      return;
    }
    const std::filesystem::path file = std::filesystem::path(folder) / request.path.substr(1);
    std::error_code ec;
    // Paths containing "..", and any request that arrives before a folder is set, get a 404; so
    // does anything that is not a regular file.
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

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::string folder;
  std::map<std::string, Answer> answers;
  std::vector<SeenRequest> seen;
};

// The handler captures a reference to the Impl, which stays valid because the Impl lives on the
// heap behind impl_.
TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.server.Get(".*", [&impl](const httplib::Request& request, httplib::Response& response) {
    impl.Dispatch(request, response);
  });
  // Binds to a free port on the loopback address; a result of 0 or less means no port could be
  // had.
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The constructor waits until the listener runs, so that Url() can be used at once.
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  // Setting `stopping` before stop() lets any handler stuck in a stall return, and without that
  // return join() would not finish.
  impl_->stopping.store(true);
  impl_->server.stop();
  impl_->thread.join();
}

std::string TestServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
int TestServer::Port() const { return impl_->port; }

void TestServer::ServeFolder(const std::string& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = folder;
}

// Handle and HandleWith both replace any earlier answer for the same path.
void TestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(handler);
}

void TestServer::HandleWith(const std::string& path, Custom handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = std::move(handler);
}

// Once its answer is forgotten, the path is served from the folder again.
void TestServer::Forget(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.erase(path);
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<SeenRequest> TestServer::Seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void TestServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

}  // namespace freshen::testing
