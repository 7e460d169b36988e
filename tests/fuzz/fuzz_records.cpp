// libFuzzer target: the record reader of manifests and file lists, and the name
// check every list entry passes before it may touch the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/key_value_file.h"
#include "services/paths.h"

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
  // What is written back reads the same (a first key that itself starts with a
  // byte-order mark cannot survive, since a leading mark is skipped).
  const std::string written = freshen::FormatRecords(entries);
  if (!written.starts_with("\xEF\xBB\xBF") && freshen::ParseRecords(written) != entries) std::abort();
  return 0;
}
