#pragma once
// The record format of manifests and file lists: UTF-8 text, one record a line,
// LF or CRLF, a leading BOM skipped, split at the first separator; key and value
// kept as they stand; blank lines and lines without a separator skipped; a
// repeated key: the last one wins.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace freshen {

// Ordered by byte, which for UTF-8 is code point order; exact, case-sensitive keys.
using KeyValueMap = std::map<std::string, std::string>;

KeyValueMap ParseRecords(std::string_view text, char separator = ':');

// The entries of the file at `path`; nothing when it cannot be read.
std::optional<KeyValueMap> ReadListFile(const std::string& path, char separator = ':');

// Serialises entries in the same format (LF line ends), in key order.
std::string FormatRecords(const KeyValueMap& entries, char separator = ':');

class KeyValueFile {
 public:
  KeyValueMap Entries;

  // Reads the new copy into Entries; an unreadable file leaves Entries empty.
  bool LoadNew(const std::string& path);
  // Reads the installed copy that ChangedEntries compares against.
  bool LoadInstalled(const std::string& path);

  // Entries whose value differs from the installed copy, and entries the installed
  // copy lacks. Reporting new keys as changed is what makes a first run (no
  // installed manifest) raise every flag and take the package way, and what queues
  // a file the old list did not name.
  KeyValueMap ChangedEntries() const;

  // The installed copy as LoadInstalled read it.
  const KeyValueMap& Installed() const { return installed_; }

 private:
  KeyValueMap installed_;
};

}  // namespace freshen
