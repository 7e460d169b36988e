#include <gtest/gtest.h>

#include "engine/local_file_check.h"
#include "services/release_format.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using testing::TempTree;

TEST(FindMissingFiles, ReportsListedFilesThatCannotBeOpened) {
  struct Row {
    const char* name;
    std::optional<std::string> list;  // installed list; nullopt: none
    KeyValueMap expected;
  };
  const std::vector<Row> rows = {
      {"no list", std::nullopt, {}},
      {"all present", "a.txt:1\nsub/b.txt:2\n", {}},
      {"missing in a missing folder", "a.txt:1\nnone/c.txt:v 3\n", {{"none/c.txt", "v 3"}}},
      {"backslash names", "sub\\b.txt:2\nsub\\gone.txt:9\n", {{"sub\\gone.txt", "9"}}},
      {"a folder is not a file", "sub:5\n", {{"sub", "5"}}},
      {"names leaving the folder are ignored", "../a.txt:1\n", {}},
  };
  for (const Row& row : rows) {
    TempTree tree;
    tree.File("a.txt", "a").File("sub/b.txt", "b");
    if (row.list) tree.File(kListFileName, *row.list);
    EXPECT_EQ(FindMissingFiles(tree.Root()), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace freshen
