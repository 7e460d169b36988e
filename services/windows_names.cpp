/*
 * Checks names against what Windows can create, and finds names that differ only in ASCII case.
 * WhyWindowsRefuses checks each "/" part in turn. FindCaseCollisions records each name and each
 * folder on its way under a lower-case key, and FindCaseCollision takes the first pair it finds.
 */
#include "services/windows_names.h"

#include <array>
#include <map>

namespace freshen {
namespace {

std::string FoldAscii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    // Only ASCII letters are folded; other bytes stay as they are, so non-ASCII case pairs are not
    // found.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool IsDeviceName(std::string_view part) {
  // The part before the first dot is what Windows compares ("con.txt" is CON), trailing spaces ignored.
  std::string stem = FoldAscii(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (std::string_view device : plain) {
    if (stem == device) return true;
  }
  // Four characters with a digit from 1 to 9: "com1" and "lpt9" match, "com0" and "com10" do not.
  return stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

std::optional<std::string> WhyWindowsRefuses(std::string_view name) {
  size_t start = 0;
  // The <= also checks the last part, and an empty name as one empty part, which passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    const std::string shown = "\"" + std::string(part) + "\"";
    for (const char c : part) {
      // The unsigned compare keeps UTF-8 bytes at 0x80 and above from counting as control
      // characters.
      if (static_cast<unsigned char>(c) < 0x20) return shown + " holds a control character";
      if (std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos) {
        return shown + " holds '" + std::string(1, c) + "', which Windows does not allow in a name";
      }
    }
    // "a./b" is refused at its part "a.".
    if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
      return shown + " ends in a dot or a space, which Windows drops";
    }
    if (IsDeviceName(part)) return shown + " is a device name on Windows";
    // After the last part, end is name.size(), so start moves past it and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> FindCaseCollision(const std::set<std::string>& names) {
  auto pairs = FindCaseCollisions(names);
  if (pairs.empty()) return std::nullopt;
  return std::move(pairs.front());
}

std::vector<std::pair<std::string, std::string>> FindCaseCollisions(const std::set<std::string>& names) {
  // Every name and every folder on its way: "Bin/a" and "bin/b" meet at the folder.
  std::map<std::string, std::string> seen;
  std::set<std::pair<std::string, std::string>> told;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : names) {
    // "a/b/c" visits "a", then "a/b", then "a/b/c".
    for (size_t end = name.find('/');; end = name.find('/', end + 1)) {
      const std::string prefix = end == std::string::npos ? name : name.substr(0, end);
      // The first spelling stored under a key wins; a later, different spelling forms a pair with
      // it, first spelling first.
      const auto [at, added] = seen.emplace(FoldAscii(prefix), prefix);
      // Equal spellings are no collision, and told reports each pair once: "Bin/a", "bin/b" and
      // "bin/c" give ("Bin", "bin") a single time.
      if (!added && at->second != prefix && told.emplace(at->second, prefix).second) {
        pairs.emplace_back(at->second, prefix);
      }
      if (end == std::string::npos) break;
    }
  }
  return pairs;
}

}  // namespace freshen
