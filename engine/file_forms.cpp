/*
 * Lists the forms to try for one file: a patch when the index offers one from the installed hash,
 * the compressed file, and the raw file, which is always added, while offers of 0 bytes are
 * skipped. A stable sort by size keeps the push order of patch, compressed, raw among equal sizes.
 */
#include "engine/file_forms.h"

#include <algorithm>

namespace freshen {

std::vector<FileForm> FormsFor(const IndexEntry* entry, const std::optional<std::string>& installedHash) {
  // With no entry, or an entry that is not a file, the result is one default form: raw, with size
  // 0.
  if (!entry || entry->kind != EntryKind::kFile) return {FileForm{}};
  // No zstd frame is 0 bytes long, and a 0 cap would let the download run without one.
  std::vector<FileForm> forms;
  if (installedHash) {
    const PatchOffer* patch = entry->PatchFrom(*installedHash);
    if (patch && patch->size > 0) forms.push_back({FormKind::kPatch, patch->size, patch->fromSha256});
  }
  if (entry->compressedSize.value_or(0) > 0) forms.push_back({FormKind::kCompressed, *entry->compressedSize, {}});
  forms.push_back({FormKind::kRaw, entry->size, {}});
  std::stable_sort(forms.begin(), forms.end(), [](const FileForm& a, const FileForm& b) { return a.bytes < b.bytes; });
  return forms;
}

const char* FormName(FormKind kind) {
  switch (kind) {
    case FormKind::kPatch: return "patch";
    case FormKind::kCompressed: return "compressed file";
    case FormKind::kRaw: break;
  }
  return "file";
}

}  // namespace freshen
