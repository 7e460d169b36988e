/*
 * Turns separator-split text records into an ordered map and back, and compares a new manifest
 * against the installed one. ParseRecords splits the text, ReadListFile feeds it a whole file, and
 * KeyValueFile loads both copies through ReadListFile, so both Load calls must come before
 * ChangedEntries is meaningful.
 */
#include "services/key_value_file.h"

#include "services/read_file.h"

namespace freshen {

KeyValueMap ParseRecords(std::string_view text, char separator) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  KeyValueMap entries;
  // Each pass cuts one line off the front; a last line without a newline is still taken, and a
  // trailing newline adds no empty record.
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t split = line.find(separator);
    if (split == std::string_view::npos) continue;
    // Only the first separator splits: "a:b:c" gives key "a" and value "b:c", and ":x" gives the
    // empty key.
    entries.insert_or_assign(std::string(line.substr(0, split)), std::string(line.substr(split + 1)));
  }
  return entries;
}

std::optional<KeyValueMap> ReadListFile(const std::string& path, char separator) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return ParseRecords(*text, separator);
}

std::string FormatRecords(const KeyValueMap& entries, char separator) {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += key;
    text += separator;
    text += value;
    text += '\n';
  }
  return text;
}

bool KeyValueFile::LoadNew(const std::string& path) {
  auto read = ReadListFile(path);
  Entries = read.value_or(KeyValueMap{});
  return read.has_value();
}

bool KeyValueFile::LoadInstalled(const std::string& path) {
  auto read = ReadListFile(path);
  installed_ = read.value_or(KeyValueMap{});
  return read.has_value();
}

// Example: new {a:1, b:2} against installed {a:1, b:3, c:4} gives {b:2}; keys that only the
// installed copy holds are not reported.
KeyValueMap KeyValueFile::ChangedEntries() const {
  KeyValueMap changed;
  for (const auto& [key, value] : Entries) {
    const auto installed = installed_.find(key);
    if (installed == installed_.end() || installed->second != value) changed.emplace(key, value);
  }
  return changed;
}

}  // namespace freshen
