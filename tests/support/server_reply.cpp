#include "tests/support/server_reply.h"

#include <charconv>

namespace freshen::testing {
namespace {

constexpr std::pair<ServerReply::Kind, const char*> kKindNames[] = {
    {ServerReply::Kind::kBody, "body"},       {ServerReply::Kind::kDropAfter, "drop-after"},
    {ServerReply::Kind::kChunked, "chunked"}, {ServerReply::Kind::kRedirect, "redirect"},
    {ServerReply::Kind::kTrickle, "trickle"}, {ServerReply::Kind::kStall, "stall"},
};

template <typename Number>
bool ParseNumber(const std::map<std::string, std::string>& fields, const char* key, Number& value) {
  const auto found = fields.find(key);
  if (found == fields.end()) return false;
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::map<std::string, std::string> ReplyFields(const ServerReply& reply) {
  std::map<std::string, std::string> fields;
  for (const auto& [kind, name] : kKindNames) {
    if (kind == reply.kind) fields["kind"] = name;
  }
  fields["status"] = std::to_string(reply.status);
  fields["sent"] = std::to_string(reply.sentBytes);
  fields["piece"] = std::to_string(reply.piece);
  fields["pause_ms"] = std::to_string(reply.pause.count());
  fields["location"] = reply.location;
  return fields;
}

bool ReplyFromFields(const std::map<std::string, std::string>& fields, std::string body, ServerReply& reply) {
  const auto kind = fields.find("kind");
  if (kind == fields.end()) return false;
  bool known = false;
  for (const auto& [value, name] : kKindNames) {
    if (kind->second == name) {
      reply.kind = value;
      known = true;
    }
  }
  long long pauseMs = 0;
  if (!known || !ParseNumber(fields, "status", reply.status) || !ParseNumber(fields, "sent", reply.sentBytes) ||
      !ParseNumber(fields, "piece", reply.piece) || !ParseNumber(fields, "pause_ms", pauseMs) ||
      !fields.contains("location")) {
    return false;
  }
  reply.pause = std::chrono::milliseconds(pauseMs);
  reply.location = fields.at("location");
  reply.body = std::move(body);
  return true;
}

}  // namespace freshen::testing
