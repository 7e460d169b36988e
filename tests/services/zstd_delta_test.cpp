/*
 * Checks the zstd_delta services end to end. CreatePatch encodes a new file against an old one,
 * CompressFile compresses a file on its own, and DecodeToFile or DecodeBetween rebuilds the file,
 * with an optional reference and a cap on output size. The tests cover size, round trips, and
 * failure cases that must leave no output behind.
 */
#include "services/zstd_delta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/file_io.h"
#include "tests/support/noise.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

using testing::Noise;
using testing::TempTree;

// Two versions of a "binary" that share most of their bytes, shifted the way a rebuild shifts them.
struct Versions {
  // `after` is built from `before`: the first 200 KiB, then 3000 new bytes, then 300 KiB from
  // offset 200 KiB, then everything from 520 KiB on (80 KiB). The 20 KiB between 500 and 520 KiB
  // is dropped, so `after` is 593920 + 3000 = 596920 bytes.
  std::string before = Noise(600 * 1024, 1);
  std::string after;
  Versions() {
    after = before.substr(0, 200 * 1024) + Noise(3000, 2) + before.substr(200 * 1024, 300 * 1024) +
            before.substr(520 * 1024);
  }
};

TEST(ZstdDelta, APatchTurnsTheOldVersionIntoTheNewAndIsSmall) {
  TempTree tree;
  Versions v;
  tree.File("old", v.before).File("new", v.after);
  ASSERT_TRUE(CreatePatch(tree.Path("old"), tree.Path("new"), tree.Path("patch")));
  ASSERT_TRUE(CompressFile(tree.Path("new"), tree.Path("whole.zst")));
  const auto patchSize = std::filesystem::file_size(tree.Path("patch"));
  // One twentieth of 596920 bytes is 29846, so the patch has to be smaller than that.
  EXPECT_LT(patchSize, v.after.size() / 20) << "shared bytes are matched across the shift";
  EXPECT_LT(patchSize, std::filesystem::file_size(tree.Path("whole.zst")));

  // The cap is set to exactly the expected size, and reaching it is allowed; the "more than
  // allowed" row below shows that one byte less fails. A plain compressed frame is decoded with an
  // empty reference.
  ASSERT_TRUE(DecodeToFile(tree.Path("patch"), tree.Path("old"), tree.Path("out"), v.after.size()));
  EXPECT_EQ(tree.Read("out"), v.after);
  ASSERT_TRUE(DecodeToFile(tree.Path("whole.zst"), "", tree.Path("out2"), v.after.size()));
  EXPECT_EQ(tree.Read("out2"), v.after);
}

TEST(ZstdDelta, EmptyFilesRoundTrip) {
  TempTree tree;
  tree.File("empty", "").File("old", "something");
  ASSERT_TRUE(CompressFile(tree.Path("empty"), tree.Path("e.zst")));
  ASSERT_TRUE(DecodeToFile(tree.Path("e.zst"), "", tree.Path("out"), 0));
  EXPECT_EQ(tree.Read("out"), "");
  // A patch from non-empty old content to empty content has to round-trip as well, giving an empty
  // output with a cap of 0.
  ASSERT_TRUE(CreatePatch(tree.Path("old"), tree.Path("empty"), tree.Path("p")));
  ASSERT_TRUE(DecodeToFile(tree.Path("p"), tree.Path("old"), tree.Path("out"), 0));
  EXPECT_EQ(tree.Read("out"), "");
}

TEST(ZstdDelta, BadFramesAndWrongReferencesFailAndLeaveNoOutput) {
  TempTree tree;
  Versions v;
  tree.File("old", v.before).File("new", v.after).File("other", Noise(v.before.size(), 9));
  ASSERT_TRUE(CreatePatch(tree.Path("old"), tree.Path("new"), tree.Path("patch")));
  std::string damaged = tree.Read("patch");
  // One byte in the middle is flipped. That row's expected cause is "", which find always locates
  // at 0, so the row only requires the decode to fail without checking the message.
  damaged[damaged.size() / 2] ^= 0x5a;
  tree.File("damaged", damaged);
  tree.File("cut", tree.Read("patch").substr(0, 100));
  tree.File("garbage", "not a frame at all");
  struct Row {
    const char* name;
    std::string frame;
    std::string reference;
    uint64_t maxOutput;
    std::string causeHas;
  };
  const std::vector<Row> rows = {
      {"patch on another old version", "patch", "other", v.after.size(), "cannot decode"},
      {"patch without its old version", "patch", "", v.after.size(), "cannot decode"},
      {"damaged patch", "damaged", "old", v.after.size(), ""},
      {"cut patch", "cut", "old", v.after.size(), "damaged frame"},
      {"not a frame", "garbage", "", 1 << 20, "not a compressed frame"},
      {"more than allowed", "patch", "old", v.after.size() - 1, "more than the"},
  };
  for (const Row& row : rows) {
    // "out" is refilled with stale content before every row, so the check that it no longer exists
    // shows that a failed decode removes its output file rather than leaving old or partial bytes
    // behind.
    tree.File("out", "stale");
    const Status status = DecodeToFile(tree.Path(row.frame), row.reference.empty() ? "" : tree.Path(row.reference),
                                       tree.Path("out"), row.maxOutput);
    EXPECT_FALSE(status) << row.name;
    EXPECT_NE(status.cause().find(row.causeHas), std::string::npos) << row.name << ": " << status.cause();
    EXPECT_FALSE(tree.Exists("out")) << row.name;
  }
}

// The descriptors' form: an output that held more before ends at the frame's
// size, and the reference must be a regular file (a pipe is refused, not read).
TEST(ZstdDelta, DecodesBetweenDescriptorsTheCallerOpened) {
  TempTree tree;
  Versions v;
  tree.File("old", v.before).File("new", v.after);
  ASSERT_TRUE(CreatePatch(tree.Path("old"), tree.Path("new"), tree.Path("patch")));
  // The output file starts at twice the size of `before`, so a correct result shows the file was
  // cut down to the decoded size, not just overwritten from the start.
  tree.File("out", v.before + v.before);
  const auto open = [&tree](const char* name, int flags) { return OpenPath(tree.Path(name), flags); };
  const int frame = open("patch", O_RDONLY);
  const int reference = open("old", O_RDONLY);
  const int output = open("out", O_RDWR);
  DecodeFiles files{frame, "patch", reference, "old", output, "out"};
  const Status decoded = DecodeBetween(files, v.after.size());
  EXPECT_TRUE(decoded) << decoded.cause();
  EXPECT_EQ(tree.Read("out"), v.after);

#ifndef _WIN32  // no pipe can be planted in a Windows file system
  ASSERT_EQ(::mkfifo(tree.Path("pipe").c_str(), 0600), 0);
  // O_NONBLOCK lets the open of a FIFO for reading return at once, instead of waiting for a writer
  // to appear.
  const int pipe = open("pipe", O_RDONLY | O_NONBLOCK);
  // Only the reference is swapped for the pipe; the frame and output descriptors are reused from
  // the first decode.
  files.referenceFd = pipe;
  files.referencePath = "pipe";
  const Status refused = DecodeBetween(files, v.after.size());
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.cause().find("not a regular file"), std::string::npos) << refused.cause();
  ::close(pipe);
#endif
  // The descriptors were opened by the test, so the test closes them itself.
  for (const int fd : {frame, reference, output}) ::close(fd);
}

}  // namespace
}  // namespace freshen
