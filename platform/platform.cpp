/*
 * Holds the toolkit-independent part of the platform layer: the scheme check in front of
 * OpenUriImpl, and the JSON string escaping used to build the function-call script run in the
 * browser. JsonString walks the text one UTF-8 sequence at a time. It uses Utf8SequenceLength to
 * decide whether each sequence is copied, escaped or replaced.
 */
#include "platform/platform.h"

#include <cctype>

namespace freshen::platform {
namespace {

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  // The lead byte's high bits fix the length and the smallest code point that length may carry;
  // its low bits start the code.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are rejected: C0 80 decodes to 0, below
  // the 2-byte minimum of 0x80, so it returns 0.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

Status Platform::OpenUri(const std::string& uri) {
  if (!IsOpenableUri(uri)) return Status::Fail("only http, https and mailto links are opened: " + uri);
  // Implementations see only URIs that have passed IsOpenableUri.
  return OpenUriImpl(uri);
}

bool IsOpenableUri(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "mailto") return colon + 1 < uri.size();
  return (scheme == "http" || scheme == "https") && uri.compare(colon, 3, "://") == 0 && uri.size() > colon + 3;
}

std::string JsonString(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceLength(text, i);
    // Each invalid byte becomes one U+FFFD, and scanning resumes at the next byte.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // Line and paragraph separators end a string literal in older script engines.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '<' || c == '>') {
      out += c == '<' ? "\\u003c" : "\\u003e";  // harmless anywhere, safe inside markup too
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

// Arguments are joined with commas, so no arguments give f(). The name is escaped too, so it is
// looked up as a property of window rather than spliced in as code.
std::string BuildFunctionCall(const std::string& name, const std::vector<std::string>& args) {
  std::string list;
  for (const std::string& arg : args) {
    if (!list.empty()) list += ",";
    list += JsonString(arg);
  }
  return "(function(){var f=window[" + JsonString(name) + "];if(typeof f===\"function\")f(" + list + ");})();";
}

}  // namespace freshen::platform
