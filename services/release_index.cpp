/*
 * Parses, checks and writes the release index. ParseReleaseIndex checks each record's name and has
 * ParseEntry turn its tokens into an IndexEntry. It then refuses any entry that is also a folder
 * of others. ResolveLinks walks each link's target through ResolveOne, which expands links met on
 * the way. CheckIndexAgainstList depends on that result to map a listed link to the file whose
 * hash it must carry. FormatReleaseIndex writes entries back with a fixed token order and sorted
 * patches.
 */
#include "services/release_index.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "services/paths.h"
#include "services/release_format.h"
#include "services/sha256.h"

namespace freshen {
namespace {

constexpr char kFileKind[] = "file";
constexpr char kLinkKind[] = "link";

// Splits on single spaces and drops empty pieces, so "file  sha256=x " gives two tokens. The views
// point into `value`, which must outlive them.
std::vector<std::string_view> Tokens(std::string_view value) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find(' ', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) tokens.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// Only plain decimal digits are accepted: no sign and no blanks. UINT64_MAX has 20 digits, so
// longer text cannot fit. The check refuses "18446744073709551616" and accepts
// "18446744073709551615".
std::optional<uint64_t> ParseSize(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// No parts gives "", the installation's root.
std::string Join(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

}  // namespace

// Four octal digits allow up to 07777; ParseEntry narrows a file's mode to 0777. For example,
// "0755" and "755" both give 0755.
std::optional<uint32_t> ParseMode(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// Checks run in order and the first problem found is the one reported.
std::string LinkTargetProblem(const std::string& target) {
  if (target.empty()) return "an empty target";
  if (target.front() == '/') return "an absolute target";
  if (target.back() == '/') return "a target that names a folder";
  for (const char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a control character in its target";
    if (c == '\\') return "a \"\\\" in its target";
  }
  for (const std::string& part : SplitPath(target)) {
    if (part.empty()) return "an empty part in its target";
  }
  return {};
}

namespace {

// Values are gathered into locals and copied into `entry` only once every required token is
// present. A failing call leaves `entry` partly filled, and the caller discards it. Tokens without
// "=", unknown keys and keys of the other kind are skipped. A repeated sha256, size or mode keeps
// the last value.
Status ParseEntry(const std::string& name, const std::string& value, IndexEntry& entry) {
  const auto tokens = Tokens(value);
  if (tokens.empty()) return Status::Fail("no kind");
  entry.name = name;
  if (tokens[0] == kFileKind) {
    entry.kind = EntryKind::kFile;
  } else if (tokens[0] == kLinkKind) {
    entry.kind = EntryKind::kLink;
  } else {
    return Status::Fail("unknown kind \"" + std::string(tokens[0]) + "\"");
  }
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<std::string> target;
  std::optional<uint64_t> compressedSize;
  // A map keyed by source hash stores each source once and yields the patches sorted, as
  // IndexEntry::patches requires.
  std::map<std::string, uint64_t> patches;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const size_t equals = token.find('=');
    if (equals == std::string_view::npos) continue;  // a later flag this reader does not know
    const std::string_view key = token.substr(0, equals);
    const std::string_view text = token.substr(equals + 1);
    if (entry.kind == EntryKind::kFile && key == "sha256") {
      if (!IsSha256Hex(text)) return Status::Fail("sha256 is not 64 lowercase hex digits");
      sha256 = std::string(text);
    } else if (entry.kind == EntryKind::kFile && key == "size") {
      size = ParseSize(text);
      if (!size) return Status::Fail("size \"" + std::string(text) + "\" is not a byte count");
    } else if (entry.kind == EntryKind::kFile && key == "mode") {
      mode = ParseMode(text);
      // This refuses the setuid, setgid and sticky bits that ParseMode's fourth digit would allow.
      if (!mode || *mode > 0777) return Status::Fail("mode \"" + std::string(text) + "\" is not octal permission bits");
      if ((*mode & 0400) == 0) return Status::Fail("mode " + std::string(text) + " leaves the file unreadable");
    } else if (entry.kind == EntryKind::kFile && key == "zsize") {
      compressedSize = ParseSize(text);
      if (!compressedSize) return Status::Fail("zsize \"" + std::string(text) + "\" is not a byte count");
    } else if (entry.kind == EntryKind::kFile && key == "patch") {
      // Without a comma, `from` is the whole text and `bytes` is empty, so the token is refused.
      const size_t comma = text.find(',');
      const std::string_view from = text.substr(0, comma);
      const auto bytes = comma == std::string_view::npos ? std::nullopt : ParseSize(text.substr(comma + 1));
      if (!IsSha256Hex(from) || !bytes) {
        return Status::Fail("patch \"" + std::string(text) + "\" is not <sha256>,<bytes>");
      }
      if (!patches.emplace(std::string(from), *bytes).second)
        return Status::Fail("two patches from " + std::string(from));
    } else if (entry.kind == EntryKind::kLink && key == "target") {
      target = PercentDecode(text);
      if (!target) return Status::Fail("target \"" + std::string(text) + "\" is not percent-encoded");
      if (const std::string why = LinkTargetProblem(*target); !why.empty()) return Status::Fail(why);
    }
  }
  if (entry.kind == EntryKind::kFile) {
    if (!sha256) return Status::Fail("a file without sha256");
    if (!size) return Status::Fail("a file without size");
    if (!mode) return Status::Fail("a file without mode");
    entry.sha256 = *sha256;
    entry.size = *size;
    entry.mode = *mode;
    entry.compressedSize = compressedSize;
    for (const auto& [from, bytes] : patches) entry.patches.push_back({from, bytes});
  } else {
    if (!target) return Status::Fail("a link without target");
    entry.linkTarget = *target;
  }
  return Status::Ok();
}

// Every name below `folder` begins with "folder/" and so sorts at the lower bound, which makes
// checking that one key enough. For folder "a", "a-b" sorts before "a/" ('-' < '/') and is passed
// over, while "a/b" is found.
bool HasEntriesBelow(const ReleaseIndex& index, const std::string& folder) {
  const auto below = index.entries.lower_bound(folder + "/");
  return below != index.entries.end() && below->first.rfind(folder + "/", 0) == 0;
}

// `at` holds the folder reached so far, starting at the link's own folder, and `pending` holds the
// target parts still to walk. Example: "lib/a" -> "../bin/run". ".." leaves `at` empty, "bin" is a
// folder of the release, "run" is a file with nothing pending, and the result is "bin/run". Every
// link met is expanded, so the final lookup finds only a file or nothing.
Result<std::string> ResolveOne(const ReleaseIndex& index, const IndexEntry& link) {
  const auto refuse = [&](const std::string& why) {
    return Status::Fail("link " + link.name + " -> " + link.linkTarget + " " + why);
  };
  std::vector<std::string> at = SplitPath(ParentOf(link.name));
  std::deque<std::string> pending;
  for (const std::string& part : SplitPath(link.linkTarget)) pending.push_back(part);
  int hops = 0;
  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return refuse("leaves the installation");
      at.pop_back();
      continue;
    }
    at.push_back(part);
    const std::string path = Join(at);
    const IndexEntry* entry = index.Find(path);
    if (entry && entry->kind == EntryKind::kLink) {
      // Hops are counted over the whole walk, so a loop of any length stops at kMaxLinkHops+1.
      if (++hops > kMaxLinkHops)
        return refuse("goes through more than " + std::to_string(kMaxLinkHops) + " links (a loop?)");
      // The link's own name is dropped first, so its target is walked from the link's folder. The
      // target's parts go in front, in order, ahead of what was still pending.
      at.pop_back();
      const auto next = SplitPath(entry->linkTarget);
      pending.insert(pending.begin(), next.begin(), next.end());
      continue;
    }
    if (entry) {
      if (!pending.empty()) return refuse("passes through the file " + path + " as if it were a folder");
      continue;
    }
    // A name that is neither an entry nor a folder holding entries does not exist in the release.
    if (!HasEntriesBelow(index, path)) return refuse("leads to " + path + ", which the release does not hold");
  }
  const std::string path = Join(at);
  const IndexEntry* entry = index.Find(path);
  if (!entry) return refuse("leads to a folder; a link must lead to a file of the release");
  return path;
}

}  // namespace

// Linear search; nullptr when no patch from this version is on offer.
const PatchOffer* IndexEntry::PatchFrom(std::string_view sha256) const {
  for (const PatchOffer& patch : patches) {
    if (patch.fromSha256 == sha256) return &patch;
  }
  return nullptr;
}

const IndexEntry* ReleaseIndex::Find(const std::string& name) const {
  const auto found = entries.find(name);
  return found == entries.end() ? nullptr : &found->second;
}

// Refused unless the name is already exactly as SafeRelativePath gives it. A name in any other
// form, or an unsafe one, does not match and stops the parse.
Result<ReleaseIndex> ParseReleaseIndex(const std::string& text) {
  ReleaseIndex index;
  for (const auto& [name, value] : ParseRecords(text)) {
    const auto safe = SafeRelativePath(name);
    if (safe != name) return Status::Fail("release index: \"" + name + "\" is not a plain relative name");
    if (IsReservedName(name)) return Status::Fail("release index: \"" + name + "\" is reserved for the client");
    // Written first in an index, the mark would be skipped as the text's own.
    if (name.rfind("\xEF\xBB\xBF", 0) == 0) return Status::Fail("release index: a name starts with a byte order mark");
    IndexEntry entry;
    if (Status parsed = ParseEntry(name, value, entry); !parsed) {
      return Status::Fail("release index, entry " + name + ": " + parsed.cause());
    }
    // emplace leaves an existing entry of the same name in place.
    index.entries.emplace(name, std::move(entry));
  }
  // This runs after every entry is in, so "a" is refused whichever of "a" and "a/b" comes first.
  for (const auto& [name, entry] : index.entries) {
    if (HasEntriesBelow(index, name)) {
      return Status::Fail("release index: " + name + " is an entry and a folder of other entries at once");
    }
  }
  return index;
}

std::string FormatMode(uint32_t mode) {
  char text[8];
  // Masks to 07777 and prints at least three digits: 0644 gives "644" and 07 gives "007". Eight
  // bytes hold four digits and the terminator.
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string FormatReleaseIndex(const ReleaseIndex& index) {
  KeyValueMap records;
  for (const auto& [name, entry] : index.entries) {
    if (entry.kind == EntryKind::kFile) {
      std::string value = std::string(kFileKind) + " sha256=" + entry.sha256 + " size=" + std::to_string(entry.size) +
                          " mode=" + FormatMode(entry.mode);
      if (entry.compressedSize) value += " zsize=" + std::to_string(*entry.compressedSize);
      // The patches are sorted on a copy, so the output does not depend on the entry's patch
      // order.
      std::vector<PatchOffer> patches = entry.patches;
      std::sort(patches.begin(), patches.end(),
                [](const PatchOffer& a, const PatchOffer& b) { return a.fromSha256 < b.fromSha256; });
      for (const PatchOffer& patch : patches) value += " patch=" + patch.fromSha256 + "," + std::to_string(patch.size);
      records[name] = std::move(value);
    } else {
      // Characters other than "/" are percent-encoded as PercentEncode does, and ParseEntry
      // decodes them back.
      records[name] = std::string(kLinkKind) + " target=" + PercentEncode(entry.linkTarget, "/");
    }
  }
  return FormatRecords(records);
}

Result<std::map<std::string, std::string>> ResolveLinks(const ReleaseIndex& index) {
  std::map<std::string, std::string> resolved;
  for (const auto& [name, entry] : index.entries) {
    if (entry.kind != EntryKind::kLink) continue;
    // Entries below a link are refused before its target is resolved. The first failing link ends
    // the whole call.
    if (HasEntriesBelow(index, name)) return Status::Fail("release index: entries lie below the link " + name);
    auto target = ResolveOne(index, entry);
    if (!target) return target.status();
    resolved.emplace(name, std::move(*target));
  }
  return resolved;
}

Status CheckIndexAgainstList(const ReleaseIndex& index, const KeyValueMap& list) {
  // Links are resolved first, so every link entry has a resolved name. links->at then always finds
  // one, and the name it gives is a file entry, whose sha256 is the one to compare.
  const auto links = ResolveLinks(index);
  if (!links) return links.status();
  std::set<std::string> listed;
  for (const auto& [raw, hash] : list) {
    const auto name = SafeRelativePath(raw);
    if (!name) return Status::Fail("the file list names \"" + raw + "\", which is not a plain relative name");
    // Names are compared after SafeRelativePath, so two raw names that reduce to the same name
    // count as a duplicate.
    if (!listed.insert(*name).second) return Status::Fail("the file list names " + *name + " twice");
    const IndexEntry* entry = index.Find(*name);
    if (!entry) return Status::Fail("the file list names " + *name + ", which the release index lacks");
    const IndexEntry* content = entry;
    if (entry->kind == EntryKind::kLink) content = index.Find(links->at(*name));
    if (content->sha256 != hash) {
      return Status::Fail("the file list and the release index disagree on the content of " + *name);
    }
  }
  // Together with the first loop, this makes the two name sets equal.
  for (const auto& [name, entry] : index.entries) {
    if (!listed.contains(name)) return Status::Fail("the release index names " + name + ", which the file list lacks");
  }
  return Status::Ok();
}

}  // namespace freshen
