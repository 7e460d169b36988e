// The test server for the tests under Wine: each TestServer is a server of the
// native Linux process test_server_daemon, asked over its control port
// (FRESHEN_TEST_SERVER_CONTROL names the file holding that port's URL).
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tests/support/test_server.h"

namespace freshen::testing {
namespace {

std::string ControlUrl() {
  const char* file = std::getenv("FRESHEN_TEST_SERVER_CONTROL");
  if (!file) throw std::runtime_error("FRESHEN_TEST_SERVER_CONTROL is not set: the tests need test_server_daemon");
  std::ifstream in(file);
  std::string url;
  if (!std::getline(in, url) || url.empty()) throw std::runtime_error(std::string("no control URL in ") + file);
  return url;
}

size_t Collect(char* data, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

// The Linux path of a folder Wine shows on drive Z: ("Z:\tmp\a" is "/tmp/a").
std::string LinuxPath(const std::string& windowsPath) {
  if (windowsPath.size() < 3 || (windowsPath[0] != 'Z' && windowsPath[0] != 'z') || windowsPath[1] != ':') {
    throw std::runtime_error("the test server is a Linux process and serves only folders on drive Z:, not " +
                             windowsPath + " (FRESHEN_TEST_TEMP must name a folder on Z:)");
  }
  std::string path = windowsPath.substr(2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

struct TestServer::Impl {
  // One control request; its answer's body. Throws when the daemon refuses.
  std::string Call(const char* method, const std::string& what, const std::map<std::string, std::string>& query = {},
                   const std::string& body = {}) const {
    CURL* curl = curl_easy_init();
    std::string url = control + what;
    char separator = '?';
    for (const auto& [key, value] : query) {
      char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
      url += separator + key + "=" + escaped;
      curl_free(escaped);
      separator = '&';
    }
    std::string answer;
    // Not a form: the daemon would take the body for fields, and bounds forms at 8 KiB.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != 200) {
      throw std::runtime_error(std::string("test server control ") + method + " " + what + " failed: " +
                               curl_easy_strerror(code) + ", HTTP " + std::to_string(status) + " " + answer);
    }
    return answer;
  }

  std::string control;  // ends with "/"
  int port = 0;
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  impl_->control = ControlUrl();
  impl_->port = std::stoi(impl_->Call("POST", "servers"));
}

TestServer::~TestServer() {
  try {
    impl_->Call("DELETE", "servers/" + std::to_string(impl_->port));
  } catch (const std::exception&) {
    // The daemon ends its servers when it ends.
  }
}

std::string TestServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
int TestServer::Port() const { return impl_->port; }

void TestServer::ServeFolder(const std::string& folder) {
  impl_->Call("POST", "servers/" + std::to_string(impl_->port) + "/folder", {}, LinuxPath(folder));
}

void TestServer::Handle(const std::string& path, Handler handler) {
  auto query = ReplyFields(handler);
  query["path"] = path;
  impl_->Call("POST", "servers/" + std::to_string(impl_->port) + "/handle", query, handler.body);
}

void TestServer::Forget(const std::string& path) {
  impl_->Call("POST", "servers/" + std::to_string(impl_->port) + "/forget", {{"path", path}});
}

std::vector<SeenRequest> TestServer::Seen() const {
  return SeenFromText(impl_->Call("GET", "servers/" + std::to_string(impl_->port) + "/seen"));
}

void TestServer::ClearRequests() { impl_->Call("POST", "servers/" + std::to_string(impl_->port) + "/clear"); }

}  // namespace freshen::testing
