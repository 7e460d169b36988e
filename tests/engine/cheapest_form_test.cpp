// Each changed file comes by its cheapest form on offer (a patch from the
// installed copy, the compressed file, the raw file) and falls back when a
// form fails; the whole update takes the package when that moves less.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/file_forms.h"
#include "services/log_line.h"
#include "services/sha256.h"
#include "services/zstd_delta.h"
#include "tests/support/noise.h"
#include "tests/support/offered_release.h"
#include "tests/support/system.h"

namespace freshen {
namespace {

using testing::CompressedPath;
using testing::Files;
using testing::Noise;
using testing::Offers;
using testing::PatchPath;
using testing::PublishWithOffers;
using testing::ReleaseFixture;
using testing::TestServer;

// Text that compresses well and that a patch turns into its next version in a few bytes.
std::string Program(const std::string& version) {
  std::string text = "#!/bin/sh\n";
  for (int line = 0; line < 2000; ++line) {
    text += "echo line " + std::to_string(line) + (line % 500 == 7 ? " of " + version : "") + "\n";
  }
  return text;
}

// Only bin/run changes between the versions; the tests expect big.dat never to be fetched.
const Files kVersion1 = {{"bin/run", Program("v1")}, {"big.dat", Noise(100000)}};
const Files kVersion2 = {{"bin/run", Program("v2")}, {"big.dat", Noise(100000)}};
const std::string kRun1 = kVersion1.at("bin/run");
const std::string kRun2 = kVersion2.at("bin/run");
const std::string kRunPath = "/files/bin/run";

// Marks bin/run as mode 0755 in the offers, so each form of delivery can be checked for keeping
// the executable bit.
Offers Executable(Offers offers) {
  offers.modes["bin/run"] = 0755;
  return offers;
}

// Version 1 installed (by the package), version 2 published with `offers`.
struct OldInstallation : ReleaseFixture {
  // Publishes and installs version 1, then publishes version 2. Clearing the requests afterwards
  // makes the server counts cover only the run under test.
  explicit OldInstallation(const Offers& offers) {
    PublishWithOffers(*this, kVersion1, Executable({}));
    EXPECT_TRUE(RunUpdate().succeeded);
    PublishWithOffers(*this, kVersion2, Executable(offers));
    server.ClearRequests();
  }
  // Returns only the permission bits (masked with 07777), or 0 when the file cannot be stat'ed.
  uint32_t ModeOf(const std::string& name) const {
    struct stat info {};
    return ::stat(tree.Path("app/" + name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
};

// The log lines written from now on.
class LogSince {
 public:
  // Records the log's length at construction. Lines returns only what was appended since, which
  // assumes the log only grows.
  LogSince() : start_(Read().size()) {}
  std::string Lines() const { return Read().substr(start_); }

 private:
  static std::string Read() { return testing::TempTree::ReadFile(LogLine::Instance().FilePath()); }
  size_t start_;
};

TEST(FormsFor, CheapestFirstAndOnlyPatchesFromTheInstalledBytes) {
  const std::string installed(64, 'a');
  const std::string other(64, 'b');
  // Builds an index entry with a fixed hash and a size of 1000. Only the compressed size and the
  // patches vary between rows.
  const auto entry = [&](std::optional<uint64_t> zsize, std::vector<PatchOffer> patches) {
    IndexEntry made;
    made.sha256 = std::string(64, 'c');
    made.size = 1000;
    made.compressedSize = zsize;
    made.patches = std::move(patches);
    return made;
  };
  const FileForm raw{FormKind::kRaw, 1000, {}};
  struct Row {
    const char* name;
    IndexEntry entry;
    std::optional<std::string> installedHash;
    std::vector<FileForm> expected;
  };
  // The forms are sorted by size, with raw at its own size of 1000. A patch counts only when its
  // source hash equals the installed hash, and only when an installed copy exists. Sizes of 0 are
  // dropped. A compressed file of 1200 sorts after the raw file.
  const std::vector<Row> rows = {
      {"nothing offered", entry({}, {}), installed, {raw}},
      {"patch, compressed, raw",
       entry(300, {{installed, 20}}),
       installed,
       {{FormKind::kPatch, 20, installed}, {FormKind::kCompressed, 300, {}}, raw}},
      {"a patch dearer than the compressed file comes after it",
       entry(300, {{installed, 400}}),
       installed,
       {{FormKind::kCompressed, 300, {}}, {FormKind::kPatch, 400, installed}, raw}},
      {"patches from other versions only",
       entry(300, {{other, 20}}),
       installed,
       {{FormKind::kCompressed, 300, {}}, raw}},
      {"no installed copy", entry({}, {{installed, 20}}), std::nullopt, {raw}},
      {"compressed dearer than the file", entry(1200, {}), installed, {raw, {FormKind::kCompressed, 1200, {}}}},
      {"offers of 0 bytes are none", entry(0, {{installed, 0}}), installed, {raw}},
  };
  for (const Row& row : rows) EXPECT_EQ(FormsFor(&row.entry, row.installedHash), row.expected) << row.name;
  // Without an index entry, a single default FileForm stands for the raw file of unknown size.
  EXPECT_EQ(FormsFor(nullptr, installed), std::vector<FileForm>{FileForm{}}) << "no index: the raw file, size unknown";
}

TEST(CheapestForm, EachFileComesByTheCheapestFormThatAppliesToTheInstalledBytes) {
  struct Row {
    const char* name;
    Offers offers;
    std::function<void(OldInstallation&)> arrange;
    const char* fetched;  // "patch", "compressed" or "raw"
  };
  // Each row gives the offers (files with a compressed form, then patches keyed by file) and the
  // one form bin/run should be fetched by.
  const std::vector<Row> rows = {
      {"a patch from the installed version", {{"bin/run"}, {{"bin/run", {kRun1}}}}, {}, "patch"},
      {"patches only from other versions", {{"bin/run"}, {{"bin/run", {Program("v0"), "other"}}}}, {}, "compressed"},
      {"nothing offered", {}, {}, "raw"},
      {"a locally changed file is not patched, though the books say version 1",
       {{"bin/run"}, {{"bin/run", {kRun1}}}},
       [](OldInstallation& f) { f.tree.File("app/bin/run", kRun1 + "# changed here\n"); },
       "compressed"},
      {"a locally changed file, only a patch on offer",
       {{}, {{"bin/run", {kRun1}}}},
       [](OldInstallation& f) { f.tree.File("app/bin/run", "changed"); },
       "raw"},
  };
  for (const Row& row : rows) {
    OldInstallation fixture(row.offers);
    // The arrange step runs after version 2 is published and before the update, so its local edits
    // play the part of a changed installation.
    if (row.arrange) row.arrange(fixture);
    const RunResult result = fixture.RunUpdate();
    ASSERT_TRUE(result.succeeded) << row.name << ": " << result.reason;
    EXPECT_EQ(fixture.Installed(), kVersion2) << row.name;
    // Where file modes do not apply, the mode check is skipped.
    if (testing::kModesApply) {
      EXPECT_EQ(fixture.ModeOf("bin/run"), 0755u) << row.name << ": the executable bit survives";
    }
    const std::string fetched = row.fetched;
    // Exactly one of the three paths for bin/run must be requested, the one named by the row.
    EXPECT_EQ(fixture.server.Count(PatchPath(kRun1, kRun2)), fetched == "patch" ? 1 : 0) << row.name;
    EXPECT_EQ(fixture.server.Count(CompressedPath(kRun2)), fetched == "compressed" ? 1 : 0) << row.name;
    EXPECT_EQ(fixture.server.Count(kRunPath), fetched == "raw" ? 1 : 0) << row.name;
    // Neither the unchanged big.dat nor the package is fetched, because one changed file moves
    // less than the package.
    EXPECT_EQ(fixture.server.Count("/files/big.dat") + fixture.server.Count("/files/package-1.zip"), 0) << row.name;
    EXPECT_TRUE(fixture.tree.Snapshot("app/.freshen-hold").empty()) << row.name << ": nothing left behind";
  }
}

TEST(CheapestForm, ADamagedOrMissingBlobFallsBackToTheNextFormAndSaysWhy) {
  const Offers both{{"bin/run"}, {{"bin/run", {kRun1}}}};
  // Returns an arranger that rewrites the published blob on the server's disk. The change is
  // applied to the blob's current bytes.
  const auto damage = [](const std::string& path, auto change) {
    return [path, change](OldInstallation& f) {
      const std::string file = f.tree.Path("server" + path);
      testing::TempTree::WriteFile(file, change(testing::TempTree::ReadFile(file)));
    };
  };
  const auto flipped = [](std::string bytes) {
    // XOR with 0x55 alters the middle byte, so the length stays the same and only the content
    // check can catch it.
    bytes[bytes.size() / 2] ^= 0x55;
    return bytes;
  };
  const auto truncated = [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); };
  struct Row {
    const char* name;
    Offers offers;
    std::function<void(OldInstallation&)> arrange;
    int compressedRequests;
    int rawRequests;
    const char* logged;  // a line that says which form failed and why
  };
  const std::string patch = PatchPath(kRun1, kRun2);
  const std::string compressed = CompressedPath(kRun2);
  // Each row counts the fallback requests. A failed patch leads to one compressed request and no
  // raw request. A failed compressed file leads to a raw request. The logged text must name the
  // failure.
  const std::vector<Row> rows = {
      {"patch with a flipped byte", both, damage(patch, flipped), 1, 0, "patch for bin/run failed"},
      {"patch cut short", both, damage(patch, truncated), 1, 0, "damaged frame"},
      {"patch larger than offered", both,
       damage(patch, [](std::string bytes) { return bytes + std::string(4096, 'x'); }), 1, 0,
       "patch for bin/run failed"},
      {"patch made from another version than it says", both,
       [patch](OldInstallation& f) {
         f.tree.File("other", kRun1 + "appended\n");  // every match lands nine bytes off
         f.tree.File("new", kRun2);
         // Writes a real patch over the published one, but made from the altered base, so it
         // decodes to the wrong bytes against the installed file.
         ASSERT_TRUE(CreatePatch(f.tree.Path("other"), f.tree.Path("new"), f.tree.Path("server" + patch), 3));
       },
       1, 0, "patch for bin/run failed"},
      {"patch missing on the server", both,
       [patch](OldInstallation& f) { f.server.Handle(patch, TestServer::Status(404)); }, 1, 0, "HTTP 404"},
      {"compressed file damaged, no patch",
       {{"bin/run"}, {}},
       damage(compressed, flipped),
       1,
       1,
       "compressed file for bin/run failed"},
      {"both damaged", both,
       [&](OldInstallation& f) {
         // Both forms fail here, so the file comes raw after one compressed attempt.
         damage(patch, truncated)(f);
         damage(compressed, flipped)(f);
       },
       1, 1, "trying the file instead"},
  };
  for (const Row& row : rows) {
    OldInstallation fixture(row.offers);
    row.arrange(fixture);
    // Constructed after the arrange step, so only the update's own log lines are searched.
    const LogSince log;
    const RunResult result = fixture.RunUpdate();
    ASSERT_TRUE(result.succeeded) << row.name << ": " << result.reason;
    // Even after fallbacks, the installation must match the release byte for byte.
    EXPECT_EQ(fixture.Installed(), kVersion2) << row.name << ": byte-identical to the release";
    if (testing::kModesApply) {
      EXPECT_EQ(fixture.ModeOf("bin/run"), 0755u) << row.name;
    }
    EXPECT_EQ(fixture.server.Count(compressed), row.compressedRequests) << row.name;
    EXPECT_EQ(fixture.server.Count(kRunPath), row.rawRequests) << row.name;
    EXPECT_NE(log.Lines().find(row.logged), std::string::npos) << row.name << ":\n" << log.Lines();
    EXPECT_TRUE(fixture.tree.Snapshot("app/.freshen-hold").empty()) << row.name;
  }
}

TEST(CheapestForm, ProgressCountsTheBytesThatMove) {
  OldInstallation fixture({{"bin/run"}, {{"bin/run", {kRun1}}}});
  // The patch's size on the server's disk is read directly. It is asserted to be under a tenth of
  // the file, so a count of the file's size could not pass by accident.
  const uint64_t patchBytes = std::filesystem::file_size(fixture.tree.Path("server" + PatchPath(kRun1, kRun2)));
  ASSERT_LT(patchBytes, kRun2.size() / 10);
  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  const auto done = fixture.sink.Events(Step::kFile, StepState::kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].stepDone, patchBytes);
  EXPECT_EQ(done[0].stepTotal, patchBytes);
  // Every total equals the patch's bytes, so the progress counts what moved rather than the size
  // of the installed file.
  EXPECT_EQ(done[0].runTotal, patchBytes) << "the run expects what moves, not the file's size";
  EXPECT_EQ(done[0].runDone, patchBytes);
}

// A transfer of a blob cut short is continued by the next run, not replaced by another form.
TEST(CheapestForm, ABlobCutShortIsContinuedByTheNextRun) {
  OldInstallation fixture({{"bin/run"}, {{"bin/run", {kRun1}}}});
  const std::string patch = PatchPath(kRun1, kRun2);
  const std::string body = fixture.tree.Read("server" + patch);
  // The server answers range requests. The first response is cut off after half the body.
  testing::ServerReply reply = TestServer::RangedFile(body, "\"patch\"", "");
  reply.cutFirstAfter = body.size() / 2;
  fixture.server.Handle(patch, reply);
  const RunResult cut = fixture.RunUpdate();
  EXPECT_FALSE(cut.succeeded);
  // A cut transfer fails the run and leaves version 1 in place.
  EXPECT_EQ(fixture.Installed(), kVersion1);
  EXPECT_EQ(fixture.server.Count(CompressedPath(kRun2)) + fixture.server.Count(kRunPath), 0)
      << "no other form while the blob's bytes wait to be continued";

  ASSERT_TRUE(fixture.RunUpdate().succeeded);
  EXPECT_EQ(fixture.Installed(), kVersion2);
  std::vector<std::string> ranges;
  for (const testing::SeenRequest& seen : fixture.server.Seen()) {
    if (seen.target == patch) ranges.push_back(seen.range);
  }
  // The first request asks for no range; the second resumes at half. For a body of N bytes, that
  // is "bytes=" followed by N/2 and "-".
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(body.size() / 2) + "-"}));
  EXPECT_EQ(fixture.server.Count(CompressedPath(kRun2)) + fixture.server.Count(kRunPath), 0);
}

#ifndef _WIN32  // Wine makes no links
// The installed copy replaced by a link to a file outside that has version 1's
// bytes: it is neither hashed nor read as a patch's reference (and the install
// refuses to replace a link the release did not make).
TEST(CheapestForm, APlantedLinkIsNeverThePatchsReference) {
  // Only a patch is offered, so once the link rules the patch out, the raw file is the only
  // fallback.
  OldInstallation fixture({{}, {{"bin/run", {kRun1}}}});
  fixture.tree.File("outside", kRun1);
  std::filesystem::remove(fixture.tree.Path("app/bin/run"));
  std::filesystem::create_symlink(fixture.tree.Path("outside"), fixture.tree.Path("app/bin/run"));
  (void)fixture.RunUpdate();
  EXPECT_EQ(fixture.server.Count(PatchPath(kRun1, kRun2)), 0);
  EXPECT_EQ(fixture.server.Count(kRunPath), 1);
  // The file the link pointed at keeps its bytes.
  EXPECT_EQ(fixture.tree.Read("outside"), kRun1);
}
#endif

// Many small changed files cost a request each; one package can move less.
TEST(CheapestRoute, ThePackageWhenItMovesLessThanTheFilesElseTheFiles) {
  Files manySmall1;
  Files manySmall2;
  for (int i = 0; i < 30; ++i) {
    manySmall1["f" + std::to_string(i)] = "small " + std::to_string(i);
    manySmall2["f" + std::to_string(i)] = "small " + std::to_string(i) + " changed";
  }
  // As a failed run leaves them: every changed file but f0 arrived in the hold.
  const auto arrivedBefore = [manySmall2](ReleaseFixture& f) {
    for (const auto& [name, content] : manySmall2) {
      if (name != "f0") f.tree.File("app/.freshen-hold/" + Sha256Hex(content), content);
    }
  };
  struct Row {
    const char* name;
    Files before;
    Files after;
    Offers offers;
    std::function<void(ReleaseFixture&)> arrange;
    bool package;
  };
  // Thirty tiny files cost more than one small package. Once 29 of them already sit in the hold,
  // one file beats the package. With a large package, a patch or a single raw file wins.
  const std::vector<Row> rows = {
      {"thirty small changed files, a small package", manySmall1, manySmall2, {}, {}, true},
      {"the same, but 29 arrived in a failed run", manySmall1, manySmall2, {}, arrivedBefore, false},
      {"one patch, a large package", kVersion1, kVersion2, {{}, {{"bin/run", {kRun1}}}}, {}, false},
      {"one raw file, a large package", kVersion1, kVersion2, {}, {}, false},
  };
  for (const Row& row : rows) {
    ReleaseFixture fixture;
    PublishWithOffers(fixture, row.before, {});
    ASSERT_TRUE(fixture.RunUpdate().succeeded) << row.name;
    PublishWithOffers(fixture, row.after, row.offers);
    if (row.arrange) row.arrange(fixture);
    fixture.server.ClearRequests();
    const RunResult result = fixture.RunUpdate();
    ASSERT_TRUE(result.succeeded) << row.name << ": " << result.reason;
    EXPECT_EQ(fixture.Installed(), row.after) << row.name;
    EXPECT_EQ(fixture.server.Count("/files/package-1.zip"), row.package ? 1 : 0) << row.name;
    int files = 0;
    // Counts the raw file requests. The next line adds the patch requests, whose boolean adds as 0
    // or 1.
    for (const auto& [name, content] : row.after) files += fixture.server.Count("/files/" + name);
    for (const auto& request : fixture.server.Requests()) files += request.starts_with("/files/freshen-delta/");
    // Files move exactly when the package does not.
    EXPECT_EQ(files > 0, !row.package) << row.name;
  }
}

}  // namespace
}  // namespace freshen
