#pragma once
// The release index: what each entry of a release is, beside the file list that
// names it. The list stays `name:sha256` (readers that know only the list keep
// working); the index adds the size, the kind, the mode and a link's target. The
// manifest carries the index's hash and size (index_hash, index_size), so the
// signed chain covers it.
//
// Format: the record format of the list (services/key_value_file.h), one entry a
// line, the value space-separated tokens, the kind first:
//   bin/run:file sha256=<64 hex> size=<bytes> mode=755
//   lib/libfoo.so.5:link target=libfoo.so.5.2
// A link's target is percent-encoded as URLs are (unreserved characters and "/"
// stay). Tokens this reader does not know are skipped, so later forms can join a
// line; a known token that is malformed, an unknown kind or a missing required
// token refuses the whole index.
//
// A file may also be on offer in cheaper forms, which older readers skip:
//   bin/run:file sha256=<new> size=<bytes> mode=755 zsize=<bytes> patch=<old>,<bytes> patch=<old2>,<bytes>
// `zsize`: the file compressed, at CompressedBlobName(<new>); `patch`: a patch
// that turns the version whose SHA-256 is <old> into this one, at
// PatchBlobName(<old>, <new>) (services/release_format.h). Both are zstd frames
// (services/zstd_delta.h) and are checked by the content they decode to.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/key_value_file.h"
#include "services/result.h"

namespace freshen {

enum class EntryKind { kFile, kLink };

// A patch on offer: from the version with this hash, this many bytes.
struct PatchOffer {
  std::string fromSha256;
  uint64_t size = 0;

  friend bool operator==(const PatchOffer&, const PatchOffer&) = default;
};

struct IndexEntry {
  std::string name;  // relative, "/"-separated, as SafeRelativePath gives it
  EntryKind kind = EntryKind::kFile;
  std::string sha256;      // kFile: SHA-256 of the content, 64 lowercase hex digits
  uint64_t size = 0;       // kFile: bytes
  uint32_t mode = 0644;    // kFile: permission bits, 0 to 0777, owner-readable
  std::string linkTarget;  // kLink: relative target, as the link holds it
  std::optional<uint64_t> compressedSize;  // kFile: on offer compressed, this many bytes
  std::vector<PatchOffer> patches;         // kFile: by source hash, each source once, sorted

  // The patch from the version with this hash, if one is on offer.
  const PatchOffer* PatchFrom(std::string_view sha256) const;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct ReleaseIndex {
  std::map<std::string, IndexEntry> entries;  // by name

  const IndexEntry* Find(const std::string& name) const;
  friend bool operator==(const ReleaseIndex&, const ReleaseIndex&) = default;
};

// Parses an index. Refused, with the first bad line named: a name that is not a
// plain relative name or is reserved, an unknown kind, a file without a valid
// sha256, size or mode, a mode beyond 0777 or without the owner's read bit, a
// link without a valid relative target, and two entries where one is the
// other's folder ("a" and "a/b").
Result<ReleaseIndex> ParseReleaseIndex(const std::string& text);

// The index as the publisher writes it: sorted by name, LF line ends.
std::string FormatReleaseIndex(const ReleaseIndex& index);

// Where each link of the index finally leads: link name -> name of the file it
// resolves to. A target is taken from the link's own folder; every name on the
// way that is itself a link of the index is resolved first, as the system
// resolves it, so "s -> a/b/t/.." with "a/b/t -> ../.." leaves the root and is
// refused. Refused too: a target that leaves the installation at any point, an
// absolute target, a chain of more than kMaxLinkHops links or a loop, a target
// that leads nowhere in the release or to a folder (a link must end at a file of
// the release), and an entry that lies below a link.
inline constexpr int kMaxLinkHops = 40;
Result<std::map<std::string, std::string>> ResolveLinks(const ReleaseIndex& index);

// Checks a list against its index: the same names (list names "\" or "/"
// separated); a file's hash in the list is the index's; a link's hash in the list
// is that of the file it resolves to. Links are checked as ResolveLinks does.
Status CheckIndexAgainstList(const ReleaseIndex& index, const KeyValueMap& list);

// Why a link target cannot be published or installed as it stands (empty when it
// can): empty, absolute, naming a folder ("x/"), empty parts, control characters
// or "\". Where it leads is ResolveLinks' part.
std::string LinkTargetProblem(const std::string& target);

// "644", "755": the mode as the index writes it.
std::string FormatMode(uint32_t mode);
// The mode FormatMode wrote: one to four octal digits; nothing otherwise.
std::optional<uint32_t> ParseMode(std::string_view text);

}  // namespace freshen
