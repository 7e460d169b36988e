#pragma once
// What the test server answers on one path, as a value: the same replies are
// played in process on Linux and, for the tests under Wine, by a native Linux
// server process that receives them over its control port.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace freshen::testing {

struct ServerReply {
  // How a kRangedFile answers a Range whose If-Range (if any) still matches.
  enum class Ranges {
    kHonoured,       // 206 from the asked start
    kIgnored,        // 200 with the whole body
    kUnsatisfiable,  // 416
    kWrongStart,     // 206 from half the asked start
  };

  enum class Kind {
    kBody,       // `status` and `body`
    kDropAfter,  // announces the whole `body`, sends `sentBytes` of it, closes
    kChunked,    // `body` without a Content-Length
    kRedirect,   // to `location`
    kTrickle,    // `body` in pieces of `piece` bytes, `pause` after each, no Content-Length
    kStall,      // answers nothing until the server stops
    // `body` as a file with `etag` and `lastModified` (each sent when not empty) and the
    // current Date, answering Range (guarded by If-Range) as `ranges` says; its first
    // whole answer stops after `cutFirstAfter` bytes when that is not 0.
    kRangedFile,
  };

  Kind kind = Kind::kBody;
  int status = 200;
  std::string body;
  size_t sentBytes = 0;
  size_t piece = 0;
  std::chrono::milliseconds pause{0};
  std::string location;
  Ranges ranges = Ranges::kHonoured;
  std::string etag;
  std::string lastModified;
  size_t cutFirstAfter = 0;
};

// One request the server received, with the headers the tests read.
struct SeenRequest {
  std::string target;   // "path?query"
  std::string range;    // its Range header, "" when it had none
  std::string ifRange;  // its If-Range header
};

// The reply's fields other than its body, as text (the control port's query).
std::map<std::string, std::string> ReplyFields(const ServerReply& reply);
// The reply those fields and `body` describe; false when a field is unknown or malformed.
bool ReplyFromFields(const std::map<std::string, std::string>& fields, std::string body, ServerReply& reply);

// Requests as text (the control port's answer), one a line, and back.
std::string SeenAsText(const std::vector<SeenRequest>& seen);
std::vector<SeenRequest> SeenFromText(const std::string& text);

}  // namespace freshen::testing
