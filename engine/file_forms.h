#pragma once
// The forms a queued file can arrive in, and what each costs: a patch from the
// version installed now, the file compressed, the file itself. All are static
// files named by content (services/release_format.h), offered by the release
// index; the raw file is always there, so every other form can fall back to it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/release_index.h"

namespace freshen {

enum class FormKind { kPatch, kCompressed, kRaw };

struct FileForm {
  FormKind kind = FormKind::kRaw;
  uint64_t bytes = 0;      // what the transfer moves; for kRaw without an index entry, 0 (unknown)
  std::string fromSha256;  // kPatch: the version it applies to

  friend bool operator==(const FileForm&, const FileForm&) = default;
};

// What each request costs beyond its body, for comparing many files with one
// package: request and response headers are a few hundred bytes each way.
inline constexpr uint64_t kRequestOverheadBytes = 1024;

// The forms to try for `entry`, cheapest first (on equal size a patch, then the
// compressed file, then the raw one); the raw file is always among them. A
// patch is only on the list when it applies to `installedHash`, the hash of the
// bytes installed now; an offer of 0 bytes is no offer. Without an index entry
// only the raw file, size unknown.
std::vector<FileForm> FormsFor(const IndexEntry* entry, const std::optional<std::string>& installedHash);

// "patch", "compressed file", "file": for log lines.
const char* FormName(FormKind kind);

}  // namespace freshen
