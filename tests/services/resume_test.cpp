// Continuing interrupted downloads: Range guarded by If-Range against a loopback
// server that honours or mishandles ranges as each test says.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/downloader.h"
#include "services/sha256.h"
#include "tests/support/noise.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen {
namespace {

using testing::SeenRequest;
using testing::ServerReply;
using testing::TempTree;
using testing::TestServer;

// A fixed past date, so that Last-Modified lies well before the answer's Date; this lets the date
// serve as the If-Range validator in the date row.
constexpr char kOldDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";

// One file on the server, answered as a static web server would, or with the
// range handling a test asks for; each change reaches the server at once.
class RangeFile {
 public:
  using Ranges = ServerReply::Ranges;

  // The reply starts as the RangedFile answer. Each later change edits this member and reaches the
  // server only when Serve registers it again at every stored path.
  RangeFile(TestServer& server, std::string body, std::string etag, std::string lastModified)
      : server_(server),
        reply_(TestServer::RangedFile(std::move(body), std::move(etag), std::move(lastModified))) {}

  // Serves the file at `path` too.
  void ServeAt(const std::string& path) {
    paths_.push_back(path);
    // The path is kept so that Serve, Replace, SetRanges and CutNextAfter also update the answer
    // here.
    server_.Handle(path, reply_);
  }
  // Serves it again where another answer took its place.
  void Serve() {
    for (const std::string& path : paths_) server_.Handle(path, reply_);
  }
  void Replace(std::string body, std::string etag, std::string lastModified) {
    reply_.body = std::move(body);
    reply_.etag = std::move(etag);
    reply_.lastModified = std::move(lastModified);
    Serve();
  }
  void SetRanges(Ranges ranges) {
    reply_.ranges = ranges;
    Serve();
  }
  // The next whole-body answer announces the whole length and stops after `bytes`.
  void CutNextAfter(size_t bytes) {
    // cutFirstAfter is reset right after registering, so later Replace or SetRanges calls register
    // an answer with no cut.
    reply_.cutFirstAfter = bytes;
    Serve();
    reply_.cutFirstAfter = 0;
  }
  std::vector<SeenRequest> Requests() const { return server_.Seen(); }
  size_t RangeRequests() const {
    size_t count = 0;
    // An empty range means the request carried no Range header.
    for (const SeenRequest& seen : Requests()) count += !seen.range.empty();
    return count;
  }

 private:
  TestServer& server_;
  ServerReply reply_;
  std::vector<std::string> paths_;
};

// Only the last report is kept, so after a transfer the fields hold the final received and total
// counts.
struct Progress {
  uint64_t received = 0;
  uint64_t total = 0;
  TransferProgress Recorder() {
    // The lambda captures this, so the Progress must outlive any download that reports to it.
    return [this](uint64_t r, uint64_t t) {
      received = r;
      total = t;
    };
  }
};

class ResumeTest : public ::testing::Test {
 protected:
  // Several of the file sink's pieces, so that the hash runs beside the
  // transfer and a restart finds pieces still being hashed.
  static constexpr size_t kSize = 1300000;
  // The cut falls past the middle of the body, leaving 400000 bytes for the continuation.
  static constexpr size_t kCut = 900000;

  // Members are built in declaration order. server_, tree_ and body_ exist before file_, so file_
  // can register the noise body on a running server.
  ResumeTest() : body_(testing::Noise(kSize)), file_(server_, body_, "\"v1\"", kOldDate) {
    file_.ServeAt("/files/package.zip");
    tree_.Folder("hold");
  }

  std::string Url() const { return server_.Url() + "files/package.zip"; }
  // The partial file lives in hold/, and its resume record lies beside it under the same name with
  // ".resume" added.
  std::string Partial() const { return tree_.Path("hold/package.zip.part"); }
  bool RecordExists() const { return tree_.Exists("hold/package.zip.part.resume"); }
  Result<std::string> Fetch(const TransferLimits& limits = {}, const TransferProgress& progress = {}) {
    return downloader_.FetchResumable(Url(), Partial(), limits, progress);
  }
  // A first attempt that the server cuts off after kCut bytes.
  void CutFirstAttempt() {
    file_.CutNextAfter(kCut);
    // The failed fetch leaves the received bytes in the partial file, for the test to continue or
    // discard.
    ASSERT_FALSE(Fetch());
  }

  TestServer server_;
  TempTree tree_;
  std::string body_;
  RangeFile file_;
  Downloader downloader_;
};

// Each row changes the validator. With a strong ETag or an early Last-Modified, the second request
// asks for the bytes from kCut onward, with that value in If-Range. A weak ETag with no date gives
// nothing to guard a range, so the cut attempt keeps no bytes and the second request fetches the
// whole file.
TEST_F(ResumeTest, ACutDownloadContinuesWithOneRangeRequestGuardedByItsValidator) {
  struct Row {
    const char* name;
    std::string etag;
    std::string lastModified;
    std::string validator;  // what If-Range must carry; empty: nothing can be continued
  };
  const std::vector<Row> rows = {
      {"strong ETag", "\"v1\"", kOldDate, "\"v1\""},
      {"Last-Modified well before the answer's Date", "", kOldDate, kOldDate},
      {"weak ETag and no date", "W/\"v1\"", "", ""},
  };
  for (const Row& row : rows) {
    file_.Replace(body_, row.etag, row.lastModified);
    // Requests are counted from this point because earlier rows' requests stay in the server's
    // log.
    const size_t before = file_.Requests().size();
    CutFirstAttempt();
    const bool continued = !row.validator.empty();
    EXPECT_EQ(tree_.Exists("hold/package.zip.part"), continued) << row.name;
    EXPECT_EQ(RecordExists(), continued) << row.name;
    if (continued) {
      EXPECT_EQ(tree_.Read("hold/package.zip.part"), body_.substr(0, kCut)) << row.name;
    }

    Progress progress;
    const Result<std::string> digest = Fetch({}, progress.Recorder());
    ASSERT_TRUE(digest) << row.name << ": " << digest.cause();
    EXPECT_EQ(*digest, Sha256Hex(body_)) << row.name;
    EXPECT_TRUE(tree_.Read("hold/package.zip.part") == body_) << row.name;
    EXPECT_FALSE(RecordExists()) << row.name;
    // The 900000 kept bytes count as received, so received and total both reach kSize rather than
    // 400000.
    EXPECT_EQ(progress.received, kSize) << row.name << ": the kept bytes count";
    EXPECT_EQ(progress.total, kSize) << row.name;

    const std::vector<SeenRequest> seen = file_.Requests();
    ASSERT_EQ(seen.size(), before + 2) << row.name;
    EXPECT_EQ(seen[before].range, "") << row.name;
    EXPECT_EQ(seen[before + 1].range, continued ? "bytes=" + std::to_string(kCut) + "-" : "") << row.name;
    EXPECT_EQ(seen[before + 1].ifRange, row.validator) << row.name;
    // Removes the partial file so the next row starts with no kept bytes.
    ASSERT_TRUE(DiscardPartial(Partial()));
  }
}

// Each row cuts a normal attempt and then changes the server. A 200 answer, whether from a failed
// If-Range or ignored ranges, is taken as the whole file in that same request, so one request
// follows the cut. A 416, or a range starting elsewhere, cannot be used and costs a fresh request
// from zero, so two follow.
TEST_F(ResumeTest, AnswersThatDoNotContinueTheFileStartItOver) {
  const std::string newBody = testing::Noise(kSize + 1000, 777);
  struct Row {
    const char* name;
    std::function<void(RangeFile&)> serverAfterTheCut;
    const std::string& expected;
    size_t requestsAfterTheCut;  // a restart costs a second request
  };
  const std::vector<Row> rows = {
      {"file changed on the server (If-Range fails)",
       [&newBody](RangeFile& file) { file.Replace(newBody, "\"v2\"", kOldDate); }, newBody, 1},
      {"server ignores ranges and sends 200", [](RangeFile& file) { file.SetRanges(RangeFile::Ranges::kIgnored); },
       body_, 1},
      {"server answers 416", [](RangeFile& file) { file.SetRanges(RangeFile::Ranges::kUnsatisfiable); }, body_, 2},
      {"server sends another range", [](RangeFile& file) { file.SetRanges(RangeFile::Ranges::kWrongStart); }, body_, 2},
  };
  for (const Row& row : rows) {
    // Restores the first body and honoured ranges, so each row makes its cut against the same
    // server state whatever the row before changed.
    file_.Replace(body_, "\"v1\"", kOldDate);
    file_.SetRanges(RangeFile::Ranges::kHonoured);
    CutFirstAttempt();
    ASSERT_TRUE(RecordExists()) << row.name;
    row.serverAfterTheCut(file_);
    const size_t before = file_.Requests().size();

    const Result<std::string> digest = Fetch();
    ASSERT_TRUE(digest) << row.name << ": " << digest.cause();
    EXPECT_EQ(*digest, Sha256Hex(row.expected)) << row.name;
    EXPECT_TRUE(tree_.Read("hold/package.zip.part") == row.expected) << row.name;
    const std::vector<SeenRequest> seen = file_.Requests();
    ASSERT_EQ(seen.size(), before + row.requestsAfterTheCut) << row.name;
    EXPECT_EQ(seen[before].range, "bytes=" + std::to_string(kCut) + "-") << row.name;
    if (row.requestsAfterTheCut == 2) {
      EXPECT_EQ(seen[before + 1].range, "") << row.name << ": starts from zero";
    }
    ASSERT_TRUE(DiscardPartial(Partial()));
  }
}

// Flipping one kept byte shows the digest covers the partial file as it is on disk plus the new
// bytes, so damage to the kept part changes the result. After DiscardPartial, a fresh fetch gives
// the right hash. The single range request counted is the continuation's.
TEST_F(ResumeTest, ACorruptedPrefixIsCaughtByTheHashOfTheWholeFile) {
  CutFirstAttempt();
  std::string kept = tree_.Read("hold/package.zip.part");
  kept[1000] ^= 0x20;
  tree_.File("hold/package.zip.part", kept);

  const Result<std::string> continued = Fetch();
  ASSERT_TRUE(continued) << continued.cause();
  EXPECT_NE(*continued, Sha256Hex(body_)) << "the hash covers the kept bytes, not only the new ones";
  EXPECT_EQ(*continued, Sha256Hex(kept.substr(0, kCut) + body_.substr(kCut)));

  ASSERT_TRUE(DiscardPartial(Partial()));
  EXPECT_FALSE(tree_.Exists("hold/package.zip.part"));
  const Result<std::string> again = Fetch();
  ASSERT_TRUE(again) << again.cause();
  EXPECT_EQ(*again, Sha256Hex(body_));
  EXPECT_EQ(file_.RangeRequests(), 1u);
}

// Kept bytes are not reused for a different URL: the fetch into the same partial path starts from
// zero and sends no range, yet still gives the right body.
TEST_F(ResumeTest, BytesKeptForAnotherUrlAreNotContinued) {
  CutFirstAttempt();
  file_.ServeAt("/files/other.zip");
  const Result<std::string> digest = downloader_.FetchResumable(server_.Url() + "files/other.zip", Partial());
  ASSERT_TRUE(digest) << digest.cause();
  EXPECT_EQ(*digest, Sha256Hex(body_));
  EXPECT_EQ(file_.RangeRequests(), 0u);
}

// A 404, or a whole size over sizeCap, is not an interruption, so the partial file and its record
// are both removed. The cut attempt runs without limits, and kCut + 1000 lies below kSize, so the
// cap applies only on the continuation.
TEST_F(ResumeTest, FailuresOtherThanAnInterruptionDiscardTheKeptBytes) {
  struct Row {
    const char* name;
    std::function<void()> serverAfterTheCut;
    TransferLimits limits;
    std::string causeHas;
  };
  const std::vector<Row> rows = {
      {"file gone", [this] { server_.Handle("/files/package.zip", TestServer::Status(404)); }, {}, "HTTP 404"},
      {"whole file over the cap", [] {}, {.sizeCap = kCut + 1000}, "larger than the limit"},
  };
  for (const Row& row : rows) {
    // Registers the normal answer again, since an earlier row may have left a 404 at this path.
    file_.Serve();
    CutFirstAttempt();
    ASSERT_TRUE(RecordExists()) << row.name;
    row.serverAfterTheCut();
    const Result<std::string> digest = Fetch(row.limits);
    ASSERT_FALSE(digest) << row.name;
    EXPECT_NE(digest.cause().find(row.causeHas), std::string::npos) << row.name << ": " << digest.cause();
    EXPECT_FALSE(tree_.Exists("hold/package.zip.part")) << row.name;
    EXPECT_FALSE(RecordExists()) << row.name;
  }
}

#ifndef _WIN32  // Wine makes no links
// A link put in place of the partial file makes the fetch fail without writing to the link's
// target, and the link is removed. The next fetch therefore starts fresh and completes.
TEST_F(ResumeTest, ALinkAtThePartialFilesPlaceIsNeverWrittenThrough) {
  CutFirstAttempt();
  tree_.File("elsewhere.txt", "not the client's");
  std::filesystem::remove(Partial());
  std::filesystem::create_symlink(tree_.Path("elsewhere.txt"), Partial());
  EXPECT_FALSE(Fetch());
  EXPECT_EQ(tree_.Read("elsewhere.txt"), "not the client's");
  EXPECT_FALSE(tree_.Exists("hold/package.zip.part")) << "the link is removed";
  const Result<std::string> digest = Fetch();
  ASSERT_TRUE(digest) << digest.cause();
  EXPECT_EQ(*digest, Sha256Hex(body_));
  EXPECT_EQ(tree_.Read("elsewhere.txt"), "not the client's");
}
#endif

TEST_F(ResumeTest, ACancelKeepsTheBytesForTheNextAttempt) {
  file_.CutNextAfter(kCut);
  ASSERT_FALSE(Fetch());
  // A pending cancel makes the next fetch fail with "cancelled" and leaves the kept bytes as they
  // were. ClearCancel must come before the next fetch can continue them.
  downloader_.RequestCancel();
  const Result<std::string> cancelled = Fetch();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.cause(), "cancelled");
  EXPECT_EQ(tree_.Read("hold/package.zip.part"), body_.substr(0, kCut));
  downloader_.ClearCancel();
  const Result<std::string> digest = Fetch();
  ASSERT_TRUE(digest) << digest.cause();
  EXPECT_EQ(*digest, Sha256Hex(body_));
}

}  // namespace
}  // namespace freshen
