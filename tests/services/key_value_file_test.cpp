/*
 * Checks the colon-separated record reader and the file holder built on it. ParseRecords is fed
 * table rows of text, and FormatRecords output is read back through it. KeyValueFile loads a new
 * copy and an installed copy from a temporary folder before ChangedEntries is asked for.
 */
#include "services/key_value_file.h"

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

// Each row carries its name, so a failing EXPECT_EQ says which text broke. The rows fix three
// rules: only the first colon splits a line, white space around keys and values is kept, and a
// later line for a repeated key replaces the earlier one.
TEST(ParseRecords, ReadsTheRecordFormat) {
  struct Row {
    const char* name;
    std::string text;
    KeyValueMap expected;
  };
  const std::vector<Row> rows = {
      {"plain LF", "a:1\nb:2\n", {{"a", "1"}, {"b", "2"}}},
      {"CRLF", "a:1\r\nb:2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"last line without newline", "a:1\nb:2", {{"a", "1"}, {"b", "2"}}},
      {"BOM skipped",
       "\xEF\xBB\xBF"
       "a:1\n",
       {{"a", "1"}}},
      {"colon inside the value", "url:http://host:8080/x\n", {{"url", "http://host:8080/x"}}},
      {"blank lines skipped", "\n\na:1\n\r\n\nb:2\n", {{"a", "1"}, {"b", "2"}}},
      {"line without separator skipped", "junk\na:1\n", {{"a", "1"}}},
      {"repeated key: last wins", "a:1\na:2\n", {{"a", "2"}}},
      {"white space kept", " a : 1 \n", {{" a ", " 1 "}}},
      {"empty value", "a:\n", {{"a", ""}}},
      {"empty key", ":x\n", {{"", "x"}}},
      {"keys are case-sensitive", "A:1\na:2\n", {{"A", "1"}, {"a", "2"}}},
      {"backslash names", "dir\\file.txt:v\n", {{"dir\\file.txt", "v"}}},
      {"empty text", "", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseRecords(row.text), row.expected) << row.name;
  }
}

TEST(ParseRecords, RoundTripsThroughFormatRecords) {
  const KeyValueMap entries = {{"a/b.txt", "x:y"}, {"z", ""}};
  EXPECT_EQ(ParseRecords(FormatRecords(entries)), entries);
}

TEST(KeyValueFile, ChangedEntriesReportsDifferentAndNewKeys) {
  testing::TempTree tree;
  // "same" matches and "removed" exists only in the installed copy, so the result holds just
  // "added" and "changed", each with its new value, 3 and 2.
  tree.File("new", "same:1\nchanged:2\nadded:3\n").File("installed", "same:1\nchanged:1\nremoved:9\n");
  KeyValueFile file;
  ASSERT_TRUE(file.LoadNew(tree.Path("new")));
  ASSERT_TRUE(file.LoadInstalled(tree.Path("installed")));
  EXPECT_EQ(file.ChangedEntries(), (KeyValueMap{{"added", "3"}, {"changed", "2"}}));
}

TEST(KeyValueFile, MissingFilesGiveNoEntries) {
  testing::TempTree tree;
  tree.File("new", "a:1\n");
  KeyValueFile file;
  // A missing installed file makes LoadInstalled return false, and every key of the new copy then
  // counts as changed.
  EXPECT_FALSE(file.LoadInstalled(tree.Path("absent")));
  ASSERT_TRUE(file.LoadNew(tree.Path("new")));
  EXPECT_EQ(file.ChangedEntries(), (KeyValueMap{{"a", "1"}})) << "without an installed copy every key is new";
  // A failed LoadNew leaves Entries empty, so the entry "a" from the earlier load is not kept.
  EXPECT_FALSE(file.LoadNew(tree.Path("absent")));
  EXPECT_TRUE(file.Entries.empty());
}

}  // namespace
}  // namespace freshen
