// libFuzzer target: the record reader of manifests and file lists, the name
// check every list entry passes before it may touch the disk, and the release
// index with its link resolution.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/key_value_file.h"
#include "services/paths.h"
#include "services/release_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const freshen::KeyValueMap entries = freshen::ParseRecords(text);
  for (const auto& [key, value] : entries) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (key.find(':') != std::string::npos) std::abort();
    if (const auto safe = freshen::SafeRelativePath(key)) {
      const std::string& name = *safe;
      if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) std::abort();
      if (name == ".." || name.starts_with("../") || name.ends_with("/..") || name.find("/../") != std::string::npos) {
        std::abort();
      }
    }
  }
  // What is written back reads the same, except what the format cannot carry: a
  // first key that starts with a byte-order mark (a leading mark is skipped) and a
  // value that ends in CR (taken as part of a CRLF line end).
  const std::string written = freshen::FormatRecords(entries);
  bool representable = !written.starts_with("\xEF\xBB\xBF");
  for (const auto& [key, value] : entries) representable = representable && !value.ends_with('\r');
  if (representable && freshen::ParseRecords(written) != entries) std::abort();

  // An index that parses is written back to the same index, and its links end
  // at files of its own, whatever the input.
  const auto index = freshen::ParseReleaseIndex(std::string(text));
  if (index) {
    const auto again = freshen::ParseReleaseIndex(freshen::FormatReleaseIndex(*index));
    if (!again || *again != *index) std::abort();
    if (const auto links = freshen::ResolveLinks(*index)) {
      for (const auto& [link, file] : *links) {
        const freshen::IndexEntry* entry = index->Find(file);
        if (!entry || entry->kind != freshen::EntryKind::kFile) std::abort();
      }
    }
  }
  return 0;
}
