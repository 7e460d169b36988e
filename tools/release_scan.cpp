/*
 * Walks the release folder DIR and builds the list of ReleaseFile records that publishing works
 * from. Links below DIR are recorded with their target text, not followed. Every entry's name,
 * kind and readability is checked. Problems are collected rather than returned at the first one,
 * so a single run reports every refused entry, with the first kShownProblems spelled out.
 * NameProblem gives the reason a name cannot go in the file list, and Printable escapes control
 * bytes so such reasons can be shown.
 */
#include "tools/release_scan.h"

#include <algorithm>

#include "services/paths.h"
#include "services/release_format.h"
#include "services/release_index.h"
#include "tools/publish_files.h"

namespace freshen {
namespace {

// Listed problems beyond this are only counted, so a wrong DIR does not flood the terminal.
constexpr size_t kShownProblems = 20;

// The lead byte fixes the sequence length and its first payload bits, and each following byte must
// be 10xxxxxx. 0xC0, 0xC1 and 0xF5 and above are refused outright. For example, "\xE0\x80\x80"
// decodes to point 0 with length 3, which is below 0x800 and so refused as overlong.
bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, point = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Bytes below 0x20 and DEL (0x7F) count; bytes of 0x80 and above do not.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

// Returns an empty string when the name is acceptable, otherwise the first reason found. The cheap
// character checks run before the UTF-8, form and length checks.
std::string NameProblem(const std::string& name) {
  if (name.find(':') != std::string::npos) return "its name holds \":\", which ends the name in the file list";
  if (name.find('\\') != std::string::npos) return "its name holds \"\\\", which clients read as a folder separator";
  if (HasControlCharacter(name)) return "its name holds a line break or another control character";
  if (!IsValidUtf8(name)) return "its name is not valid UTF-8, the encoding of the file list";
  if (name.rfind("\xEF\xBB\xBF", 0) == 0) return "its name starts with a byte order mark, which readers skip";
  if (!IsPlainRelativeName(name)) return "its name is not a plain relative name";
  if (IsReservedName(name)) return "its name is reserved for the client's own bookkeeping";
  if (name.size() > kMaxNameLength) return "its name is longer than " + std::to_string(kMaxNameLength) + " bytes";
  // Measures each part between slashes; for "a/bc" the parts are [0,1) and [2,4). Then start
  // becomes 5, past the size, and the loop ends.
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (end - start > kMaxNamePart) {
      return "a part of its name is longer than " + std::to_string(kMaxNamePart) +
             " bytes, more than file systems allow";
    }
    start = end + 1;
  }
  return {};
}

// Turns \n and \r into their escapes and other control bytes into \x plus two lowercase hex
// digits, so 0x1B shows as "\x1b". Every other byte, including non-ASCII, is kept as it is.
std::string Printable(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
    } else {
      shown += ch;
    }
  }
  return shown;
}

Status ScanRelease(const std::string& folder, std::vector<ReleaseFile>& files) {
  files.clear();
  // The root always ends with "/" so entry names can be appended directly.
  const std::string root = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  // The trailing slash is dropped, except for a bare "/", so DIR itself is examined.
  auto top = ExamineNode(root.size() > 1 ? root.substr(0, root.size() - 1) : root);
  // DIR itself may be a link to the release's folder; what lies below it is never followed.
  if (top && top->kind == NodeKind::kLink && CanOpen(root, true)) top->kind = NodeKind::kFolder;
  // A DIR that is a link which cannot be opened as a folder keeps the link kind and is refused as
  // "not a folder".
  if (!top) return Status::Fail("cannot publish " + folder + ": no such folder");
  if (top->kind != NodeKind::kFolder) return Status::Fail("cannot publish " + folder + ": not a folder");
  if (!CanOpen(root, true)) return Status::Fail("cannot publish " + folder + ": the folder cannot be read");

  std::vector<std::string> problems;
  size_t problemCount = 0;
  // Every problem is counted, but only the first kShownProblems keep their text.
  const auto refuse = [&](const std::string& name, const std::string& why) {
    if (problemCount++ < kShownProblems) problems.push_back("\"" + Printable(name) + "\": " + why);
  };

  // Folders still to list, by their name below the root ("" for the root); links are never walked.
  std::vector<std::string> pending{""};
  // A stack, so folders are visited depth first; the final sort makes this order irrelevant.
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const auto listed = ListFolder(root + prefix);
    // A folder that cannot be listed stops the whole scan at once, unlike a refused entry.
    if (!listed) return Status::Fail("cannot read the folder " + folder + ": " + listed.cause());
    for (const std::string& entry : *listed) {
      const std::string name = prefix + entry;
      const std::string path = root + name;
      const auto info = ExamineNode(path);
      if (!info) {
        refuse(name, "it vanished or cannot be examined");
        continue;
      }
      if (info->kind == NodeKind::kLink) {
        const auto target = ReadLinkTarget(path, root);
        if (!target) {
          refuse(name, target.cause());
        } else if (const std::string why = NameProblem(name); !why.empty()) {
          refuse(name, why);
        } else if (!target->empty() && target->front() == '/') {
          refuse(name, "it is a link to the absolute path " + Printable(*target) +
                           "; only links to files of the release, by a relative path, are published");
        } else if (const std::string bad = LinkTargetProblem(*target); !bad.empty()) {
          refuse(name, "it is a link with " + bad);
        } else if (!IsValidUtf8(*target)) {
          refuse(name, "its link target is not valid UTF-8");
        } else {
          // Links are recorded with size 0 and not executable. Whether the target is a file of the
          // release is left for CheckRelease to check.
          files.push_back({name, path, 0, false, info->modified, true, *target});
        }
        continue;
      }
      if (info->kind == NodeKind::kFolder) {
        // A folder's name is checked for itself, so its files are not all refused one by one.
        if (const std::string why = NameProblem(name); !why.empty()) {
          // A refused folder is shown with a trailing "/", and nothing below it is scanned.
          refuse(name + "/", why);
        } else if (!CanOpen(path, true)) {
          refuse(name + "/", "the folder cannot be read");
        } else {
          pending.push_back(name + "/");
        }
        continue;
      }
      if (info->kind != NodeKind::kFile) {
        refuse(name, "it is not a regular file (a device, pipe or socket)");
        continue;
      }
      if (const std::string why = NameProblem(name); !why.empty()) {
        refuse(name, why);
        continue;
      }
      if (!CanOpen(path, false)) {
        refuse(name, "it cannot be read");
        continue;
      }
      files.push_back({name, path, info->size, info->executable, info->modified, false, {}});
    }
  }

  if (problemCount > 0) {
    std::string cause = std::to_string(problemCount) + " entr" + (problemCount == 1 ? "y" : "ies") + " of " + folder +
                        " cannot be published:";
    for (const std::string& problem : problems) cause += "\n  " + problem;
    if (problemCount > problems.size())
      cause += "\n  ... and " + std::to_string(problemCount - problems.size()) + " more";
    // No partial list is returned when any entry was refused.
    files.clear();
    return Status::Fail(cause);
  }
  if (files.empty()) return Status::Fail("cannot publish " + folder + ": it holds no files");
  // Sorting by name in byte order makes the list independent of the order the file system lists
  // entries in.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; });
  return Status::Ok();
}

}  // namespace freshen
