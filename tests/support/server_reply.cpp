/*
 * Converts a ServerReply to and from a map of named text fields, and a list of SeenRequests to and
 * from tab-separated lines. Two tables pair each enum value with its text name, and NameOf and
 * ValueOf look values up in either direction. ParseNumber accepts only text that is wholly a
 * number. A reply turned into fields with ReplyFields and back with ReplyFromFields, with the same
 * body passed in, comes back with every field unchanged.
 */
#include "tests/support/server_reply.h"

#include <charconv>
#include <sstream>

namespace freshen::testing {
namespace {

// These names are the text used for `kind` and `ranges` in the fields; each value must appear once
// here, or NameOf returns "".
constexpr std::pair<ServerReply::Kind, const char*> kKindNames[] = {
    {ServerReply::Kind::kBody, "body"},
    {ServerReply::Kind::kDropAfter, "drop-after"},
    {ServerReply::Kind::kChunked, "chunked"},
    {ServerReply::Kind::kRedirect, "redirect"},
    {ServerReply::Kind::kTrickle, "trickle"},
    {ServerReply::Kind::kStall, "stall"},
    {ServerReply::Kind::kRangedFile, "ranged-file"},
};

constexpr std::pair<ServerReply::Ranges, const char*> kRangesNames[] = {
    {ServerReply::Ranges::kHonoured, "honoured"},
    {ServerReply::Ranges::kIgnored, "ignored"},
    {ServerReply::Ranges::kUnsatisfiable, "unsatisfiable"},
    {ServerReply::Ranges::kWrongStart, "wrong-start"},
};

// Linear search over the table; a value missing from the table gives "".
template <typename Value, size_t count>
const char* NameOf(const std::pair<Value, const char*> (&names)[count], Value value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return "";
}

// Returns false when the key is absent or its text matches no name, leaving `value` unchanged in
// both cases.
template <typename Value, size_t count>
bool ValueOf(const std::pair<Value, const char*> (&names)[count], const std::map<std::string, std::string>& fields,
             const char* key, Value& value) {
  const auto found = fields.find(key);
  if (found == fields.end()) return false;
  for (const auto& [known, name] : names) {
    if (found->second == name) {
      value = known;
      return true;
    }
  }
  return false;
}

// The fields of a SeenRequest's line; the header values hold no tab or line break.
constexpr char kSeparator = '\t';

// The whole text must be the number: "12" parses, but "12x", "" and " 12" all fail. A minus sign
// fails for the unsigned size_t fields.
template <typename Number>
bool ParseNumber(const std::map<std::string, std::string>& fields, const char* key, Number& value) {
  const auto found = fields.find(key);
  if (found == fields.end()) return false;
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The body is left out because it travels separately; the pause is sent as a plain count of
// milliseconds.
std::map<std::string, std::string> ReplyFields(const ServerReply& reply) {
  return {
      {"kind", NameOf(kKindNames, reply.kind)},
      {"status", std::to_string(reply.status)},
      {"sent", std::to_string(reply.sentBytes)},
      {"piece", std::to_string(reply.piece)},
      {"pause_ms", std::to_string(reply.pause.count())},
      {"location", reply.location},
      {"ranges", NameOf(kRangesNames, reply.ranges)},
      {"etag", reply.etag},
      {"last_modified", reply.lastModified},
      {"cut_first", std::to_string(reply.cutFirstAfter)},
  };
}

bool ReplyFromFields(const std::map<std::string, std::string>& fields, std::string body, ServerReply& reply) {
  long long pauseMs = 0;
  // The checks stop at the first failure, but fields parsed before it have already been written
  // into `reply`, so a false result can leave it partly changed.
  if (!ValueOf(kKindNames, fields, "kind", reply.kind) || !ParseNumber(fields, "status", reply.status) ||
      !ParseNumber(fields, "sent", reply.sentBytes) || !ParseNumber(fields, "piece", reply.piece) ||
      !ParseNumber(fields, "pause_ms", pauseMs) || !fields.contains("location") ||
      !ValueOf(kRangesNames, fields, "ranges", reply.ranges) || !fields.contains("etag") ||
      !fields.contains("last_modified") || !ParseNumber(fields, "cut_first", reply.cutFirstAfter)) {
    return false;
  }
  reply.pause = std::chrono::milliseconds(pauseMs);
  reply.location = fields.at("location");
  reply.etag = fields.at("etag");
  reply.lastModified = fields.at("last_modified");
  reply.body = std::move(body);
  return true;
}

std::string SeenAsText(const std::vector<SeenRequest>& seen) {
  std::string text;
  for (const SeenRequest& request : seen) {
    // Each request becomes one line of the form target, tab, range, tab, ifRange, ending in a
    // newline; this holds only while none of the three contains a tab or a newline.
    text += request.target + kSeparator + request.range + kSeparator + request.ifRange + "\n";
  }
  return text;
}

std::vector<SeenRequest> SeenFromText(const std::string& text) {
  std::vector<SeenRequest> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    SeenRequest request;
    std::istringstream fields(line);
    // A line with fewer tabs leaves the later fields empty: "/a\tbytes=5-" gives target "/a",
    // range "bytes=5-" and an empty ifRange.
    std::getline(fields, request.target, kSeparator);
    std::getline(fields, request.range, kSeparator);
    std::getline(fields, request.ifRange);
    seen.push_back(std::move(request));
  }
  return seen;
}

}  // namespace freshen::testing
