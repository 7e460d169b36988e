#pragma once
// What the test server answers on one path, as a value: the same replies are
// played in process on Linux and, for the tests under Wine, by a native Linux
// server process that receives them over its control port.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace freshen::testing {

struct ServerReply {
  enum class Kind {
    kBody,       // `status` and `body`
    kDropAfter,  // announces the whole `body`, sends `sentBytes` of it, closes
    kChunked,    // `body` without a Content-Length
    kRedirect,   // to `location`
    kTrickle,    // `body` in pieces of `piece` bytes, `pause` after each, no Content-Length
    kStall,      // answers nothing until the server stops
  };

  Kind kind = Kind::kBody;
  int status = 200;
  std::string body;
  size_t sentBytes = 0;
  size_t piece = 0;
  std::chrono::milliseconds pause{0};
  std::string location;
};

// The reply's fields other than its body, as text (the control port's query).
std::map<std::string, std::string> ReplyFields(const ServerReply& reply);
// The reply those fields and `body` describe; false when a field is unknown or malformed.
bool ReplyFromFields(const std::map<std::string, std::string>& fields, std::string body, ServerReply& reply);

}  // namespace freshen::testing
