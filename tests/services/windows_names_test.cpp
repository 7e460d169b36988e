/*
 * Checks two name checks on slash-separated relative paths: WhyWindowsRefuses returns a reason
 * when a path could not be created on Windows, and FindCaseCollision returns a pair of names that
 * a case-insensitive file system would treat as the same.
 */
#include "services/windows_names.h"

#include <gtest/gtest.h>

namespace freshen {
namespace {

// Every path component is checked. A reserved device name is matched without regard to case
// against the part before the first dot, so "nul.txt" and "AUX.tar.gz" are refused but
// "console.txt", "com0" and "comx" are allowed. A component that ends in a dot or a space is
// refused, as is any name holding a colon, ? * | < > ", or a control character such as a tab.
TEST(WindowsNames, RefusesWhatWindowsCannotHold) {
  struct Row {
    const char* name;
    bool refused;
  };
  const Row rows[] = {
      {"readme.txt", false},
      {"bin/app.exe", false},
      {"données/grüße 日本.txt", false},
      {"console.txt", false},  // only the device names themselves
      {"com0", false},
      {"comx", false},
      {"CON", true},
      {"con", true},
      {"nul.txt", true},  // the part before the first dot counts
      {"docs/aux", true},
      {"AUX.tar.gz", true},
      {"com1", true},
      {"bin/LPT9.log", true},
      {"prn ", true},
      {"name.", true},
      {"folder./a", true},
      {"trailing ", true},
      {"a:b", true},  // an alternate data stream on NTFS
      {"what?", true},
      {"a*b", true},
      {"pipe|name", true},
      {"less<more>", true},
      {"quote\"d", true},
      {"tab\there", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(WhyWindowsRefuses(row.name).has_value(), row.refused) << row.name;
  }
  // The device-name reason is also given when the reserved name sits inside a folder.
  EXPECT_NE(WhyWindowsRefuses("bin/nul.txt")->find("device name"), std::string::npos);
}

// Folder names count as well as file names: "lib" collides with the folder in "LIB/x.dll". Case
// folding covers ASCII only, so "Straße" and "STRASSE" do not collide.
TEST(WindowsNames, FindsNamesThatDifferOnlyInCase) {
  struct Row {
    std::set<std::string> names;
    bool collide;
  };
  const Row rows[] = {
      {{"Readme.txt", "README.txt"}, true},
      {{"Bin/a", "bin/b"}, true},            // one folder on Windows
      {{"lib", "LIB/x.dll"}, true},          // a file and a folder
      {{"a/b", "a/c", "A1/b"}, false},
      {{"Straße", "STRASSE"}, false},        // no folding beyond ASCII
      {{"x/Y", "y/x"}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FindCaseCollision(row.names).has_value(), row.collide) << *row.names.begin();
  }
  // The pair follows byte order: 'E' (0x45) sorts before 'e' (0x65), so "README.txt" comes first.
  const auto pair = FindCaseCollision({"Readme.txt", "README.txt"});
  EXPECT_EQ(pair->first, "README.txt");
  EXPECT_EQ(pair->second, "Readme.txt");
}

}  // namespace
}  // namespace freshen
