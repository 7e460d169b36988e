// The publisher's cheaper forms (compressed files, patches from earlier
// versions), what it keeps of earlier releases, the sequence across folders,
// and what a killed publish leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "services/key_value_file.h"
#include "services/release_format.h"
#include "services/release_index.h"
#include "services/sha256.h"
#include "services/zstd_delta.h"
#include "tests/support/noise.h"
#include "tests/support/program_runner.h"
#include "tests/support/release_fixture.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"
#include "tools/delta_offers.h"
#include "tools/publisher.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

using testing::Files;
using testing::Noise;
using testing::TempTree;

// Text that compresses well; `edit` changes one line of it, as a small fix does.
std::string Lines(int count, int edit = -1) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += i == edit ? "this line was changed by the fix\n" : "line " + std::to_string(i) + " of the release\n";
  }
  return text;
}

// Runs the publisher's two steps in order. If CheckRelease refuses, its failure comes back before
// WriteRelease runs. When the caller passes no report, the report goes into a local and is
// dropped.
Status Publish(const PublishOptions& options, PublishReport* report = nullptr) {
  ReleasePlan plan;
  if (Status checked = CheckRelease(options, plan); !checked) return checked;
  PublishReport ignored;
  return WriteRelease(plan, report ? *report : ignored);
}

PublishOptions Options(const std::string& from, const std::string& to) {
  PublishOptions options;
  options.from = from;
  options.to = to;
  return options;
}

// Parses files/index.txt. A parse failure is recorded as a test failure and an empty index is
// returned, so later checks fail instead of the test crashing.
ReleaseIndex IndexIn(const std::string& out) {
  auto index = ParseReleaseIndex(TempTree::ReadFile(out + "/files/index.txt"));
  EXPECT_TRUE(index) << index.cause();
  return index ? *index : ReleaseIndex{};
}

// An unreadable manifest gives an empty map.
KeyValueMap ManifestIn(const std::string& out) { return ReadListFile(out + "/manifest.txt").value_or(KeyValueMap{}); }

int64_t SequenceIn(const std::string& out) { return LongNumberOf(ManifestIn(out)[kSequenceKey]); }

// Every regular file of the delta folder, by name relative to the server path.
std::set<std::string> DeltaBlobs(const std::string& out) {
  // Names are relative to out/files/, for example "freshen-delta/versions/<sha256>". The
  // error_code makes a missing delta folder give an empty set instead of throwing.
  std::set<std::string> names;
  const std::string root = out + "/files/";
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root + kDeltaFolderName, ec)) {
    if (entry.is_regular_file()) names.insert(entry.path().string().substr(root.size()));
  }
  return names;
}

// What `frame` decodes to, with `reference` as a patch's old version (empty: none).
std::string Decoded(const std::string& frame, const std::string& reference) {
  // An empty reference leaves referencePath empty, so DecodeToFile gets no old version. Otherwise
  // the old bytes are written into the scratch tree first.
  TempTree scratch;
  std::string referencePath;
  if (!reference.empty()) {
    referencePath = scratch.Path("old");
    TempTree::WriteFile(referencePath, reference);
  }
  const Status decoded = DecodeToFile(frame, referencePath, scratch.Path("new"), 1 << 30);
  EXPECT_TRUE(decoded) << decoded.cause();
  return decoded ? scratch.Read("new") : std::string();
}

TEST(PublishDelta, AChangedFileIsOfferedCompressedAndPatchedAndBothDecodeToItsBytes) {
  TempTree source;
  const std::string before = Lines(4000);
  const std::string after = Lines(4000, 2500);
  source.File("lib/big.txt", before).File("noise.bin", Noise(8192)).File("same.txt", Lines(800));
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const ReleaseIndex first = IndexIn(out);
  const std::string sameBlob = out + "/files/" + CompressedBlobName(Sha256Hex(Lines(800)));
  // Records the unchanged file's compressed blob after the first publish, so the second publish
  // can be shown to leave it alone.
  struct stat sameBefore {};
  ASSERT_EQ(::stat(sameBlob.c_str(), &sameBefore), 0);

  source.File("lib/big.txt", after);
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const ReleaseIndex second = IndexIn(out);

  // The patch has to be smaller than the compressed whole file. Both blobs on disk must match the
  // sizes in the index and decode back to the new bytes.
  const IndexEntry& big = *second.Find("lib/big.txt");
  ASSERT_TRUE(big.compressedSize);
  EXPECT_LT(*big.compressedSize, after.size());
  ASSERT_EQ(big.patches.size(), 1u);
  EXPECT_EQ(big.patches[0].fromSha256, Sha256Hex(before));
  EXPECT_LT(big.patches[0].size, *big.compressedSize) << "one changed line costs less than the whole file";
  const std::string compressed = out + "/files/" + CompressedBlobName(big.sha256);
  const std::string patch = out + "/files/" + PatchBlobName(Sha256Hex(before), big.sha256);
  EXPECT_EQ(fs::file_size(compressed), *big.compressedSize);
  EXPECT_EQ(fs::file_size(patch), big.patches[0].size);
  EXPECT_EQ(Decoded(compressed, ""), after);
  EXPECT_EQ(Decoded(patch, before), after);
  EXPECT_EQ(target.Read("out/files/lib/big.txt"), after) << "the raw file stays for clients that fetch it whole";

  // Noise does not compress: offered raw only.
  const IndexEntry& noise = *second.Find("noise.bin");
  EXPECT_FALSE(noise.compressedSize);
  EXPECT_TRUE(noise.patches.empty());
  EXPECT_FALSE(fs::exists(out + "/files/" + CompressedBlobName(noise.sha256)));

  // An unchanged file keeps its offers and its very blob: nothing is compressed again.
  EXPECT_EQ(*second.Find("same.txt"), *first.Find("same.txt"));
  struct stat sameAfter {};
  ASSERT_EQ(::stat(sameBlob.c_str(), &sameAfter), 0);
  // The same inode and the same nanosecond mtime show that the blob was neither rewritten nor
  // replaced.
  EXPECT_EQ(sameAfter.st_ino, sameBefore.st_ino);
  EXPECT_EQ(sameAfter.st_mtim.tv_nsec, sameBefore.st_mtim.tv_nsec);
}

// Each row gives raw size, compressed size and patches, then what ChooseOffers should keep.
// Compressed is kept only when it is below raw. A patch is kept only when it is below the
// compressed size if that is offered, and below raw otherwise. Example: with raw 1000 and
// compressed 400, a 400-byte patch is dropped and a 399-byte one kept. With compressed 1000 equal
// to raw, compressed is dropped, the 999 patch stays and the 1000 patch goes. Kept patches are
// sorted by source hash, not by size.
TEST(PublishDelta, OnlyFormsCheaperThanTheWholeFileAreOffered) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Row {
    const char* label;
    uint64_t raw;
    std::optional<uint64_t> compressed;
    std::vector<PatchOffer> patches;
    Offers expected;
  };
  const std::vector<Row> rows = {
      {"both cheaper", 1000, 400, {{a, 50}}, {400, {{a, 50}}}},
      {"a patch as large as the compressed file", 1000, 400, {{a, 400}, {b, 399}}, {400, {{b, 399}}}},
      {"a patch larger than the compressed file", 1000, 400, {{a, 401}}, {400, {}}},
      {"compressed no smaller than raw", 1000, 1000, {{a, 999}, {b, 1000}}, {std::nullopt, {{a, 999}}}},
      {"compressed larger than raw", 10, 23, {{a, 22}}, {std::nullopt, {}}},
      {"patches sorted by source", 1000, 500, {{b, 10}, {a, 20}}, {500, {{a, 20}, {b, 10}}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ChooseOffers(row.raw, row.compressed, row.patches), row.expected) << row.label;
  }

  // Real frames: new noise patched from old noise is no smaller than itself, so
  // nothing is offered and nothing of it stays in the delta folder.
  TempTree source;
  // Two different noise seeds give two versions of noise.bin, neither of which compresses or
  // patches well.
  source.File("noise.bin", Noise(16384, 1));
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  source.File("noise.bin", Noise(16384, 2));
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const ReleaseIndex index = IndexIn(out);
  const IndexEntry& noise = *index.Find("noise.bin");
  EXPECT_FALSE(noise.compressedSize);
  EXPECT_TRUE(noise.patches.empty());
  // No name left in the delta folder contains ".zst", so a patch that was tried and then rejected
  // was not left behind.
  for (const std::string& blob : DeltaBlobs(out)) EXPECT_EQ(blob.find(".zst"), std::string::npos) << blob;
}

// What the releases kept need, by the format's names: written out here rather
// than asked of the publisher, so that a wrong rule there shows.
std::set<std::string> Expected(const std::vector<std::pair<int64_t, ReleaseIndex>>& kept) {
  // For each kept release: its release file, one version per file hash, a compressed blob where
  // one is offered, and one blob per patch.
  std::set<std::string> names;
  for (const auto& [sequence, index] : kept) {
    names.insert("freshen-delta/releases/" + std::to_string(sequence) + ".txt");
    for (const auto& [name, entry] : index.entries) {
      names.insert("freshen-delta/versions/" + entry.sha256);
      if (entry.compressedSize) names.insert(CompressedBlobName(entry.sha256));
      for (const PatchOffer& patch : entry.patches) names.insert(PatchBlobName(patch.fromSha256, entry.sha256));
    }
  }
  return names;
}

// For keep values 1, 2 and 3, publishes grows.txt five times, each time with a different line
// changed. After every publish, the delta folder must hold exactly what the last `keep` releases
// need.
TEST(PublishDelta, TheLastKReleasesKeepWhatTheyNeedAndNothingElseStays) {
  for (const int32_t keep : {1, 2, 3}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    TempTree source;
    source.File("stays.txt", Lines(300));
    TempTree target;
    const std::string out = target.Path("out");
    std::vector<std::pair<int64_t, ReleaseIndex>> published;
    std::vector<std::string> versions;
    for (int release = 0; release < 5; ++release) {
      versions.push_back(Lines(3000, release));
      source.File("grows.txt", versions.back());
      PublishOptions options = Options(source.Root(), out);
      options.keepReleases = keep;
      ASSERT_TRUE(Publish(options));
      published.emplace_back(SequenceIn(out), IndexIn(out));

      // Takes the last min(keep, published) releases. With keep 3 after the second publish, there
      // are only two to take.
      const std::vector<std::pair<int64_t, ReleaseIndex>> kept(
          published.end() - std::min<ptrdiff_t>(keep, static_cast<ptrdiff_t>(published.size())), published.end());
      EXPECT_EQ(DeltaBlobs(out), Expected(kept)) << "after release " << release;
      // Patches come from every other version the kept releases had.
      const IndexEntry& grows = *published.back().second.Find("grows.txt");
      std::set<std::string> sources;
      for (const PatchOffer& patch : grows.patches) sources.insert(patch.fromSha256);
      std::set<std::string> earlier;
      // The earlier versions are the kept releases minus the newest. For example, keep 2 after
      // release 3 (four published) gives i = 2 only, so grows.txt has one patch, from versions[2].
      // With keep 1 there are no patches.
      for (size_t i = published.size() - kept.size(); i + 1 < published.size(); ++i) {
        earlier.insert(Sha256Hex(versions[i]));
      }
      EXPECT_EQ(sources, earlier) << "after release " << release;
      for (const PatchOffer& patch : grows.patches) {
        // The source is always found, because the sources check above already matched every
        // fromSha256 against these versions.
        const auto from = std::find_if(versions.begin(), versions.end(),
                                       [&](const std::string& v) { return Sha256Hex(v) == patch.fromSha256; });
        EXPECT_EQ(Decoded(out + "/files/" + PatchBlobName(patch.fromSha256, grows.sha256), *from), versions.back());
      }
    }
  }
}

// Taking a release back publishes an older content again: it keeps its blobs
// and gains a patch from the version that came after it.
TEST(PublishDelta, AContentPublishedAgainGainsPatchesFromLaterVersions) {
  TempTree source;
  const std::string good = Lines(3000);
  const std::string bad = Lines(3000, 10);
  source.File("app.txt", good);
  TempTree target;
  const std::string out = target.Path("out");
  // Publishes good, then bad, then good again, so the third release brings back a content the
  // first one had.
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const std::string compressed = out + "/files/" + CompressedBlobName(Sha256Hex(good));
  struct stat first {};
  ASSERT_EQ(::stat(compressed.c_str(), &first), 0);
  source.File("app.txt", bad);
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  source.File("app.txt", good);
  PublishReport report;
  ASSERT_TRUE(Publish(Options(source.Root(), out), &report));

  const ReleaseIndex index = IndexIn(out);
  const IndexEntry& app = *index.Find("app.txt");
  // The single patch comes from bad. No patch from good to itself is made.
  ASSERT_EQ(app.patches.size(), 1u);
  EXPECT_EQ(app.patches[0].fromSha256, Sha256Hex(bad));
  EXPECT_EQ(Decoded(out + "/files/" + PatchBlobName(Sha256Hex(bad), app.sha256), bad), good);
  struct stat again {};
  ASSERT_EQ(::stat(compressed.c_str(), &again), 0);
  // The same inode shows the first release's compressed blob was reused as it stood. A madeCount
  // of 1 fits only the new patch being made.
  EXPECT_EQ(again.st_ino, first.st_ino) << "the compressed file is not made again";
  EXPECT_EQ(report.madeCount, 1u);
}

// A kept version shares its bytes with the file served under its name, so an
// edit in place of that file changes the version too.
TEST(PublishDelta, AKeptVersionChangedInPlaceMakesNoPatch) {
  TempTree source;
  const std::string before = Lines(2000);
  source.File("app.txt", before);
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  {
    // Truncating and writing through the same path keeps the inode. The kept version shares those
    // bytes, so its content no longer matches its hash.
    std::ofstream edit(out + "/files/app.txt", std::ios::binary | std::ios::trunc);  // the same inode
    edit << "edited by hand on the server\n";
  }
  source.File("app.txt", Lines(2000, 1));
  PublishReport report;
  ASSERT_TRUE(Publish(Options(source.Root(), out), &report));
  // The publisher does not patch from the altered version, and it reports why in exactly one note.
  EXPECT_TRUE(IndexIn(out).Find("app.txt")->patches.empty());
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("changed in place"), std::string::npos) << report.notes[0];
}

// A CI job builds into an empty folder; the earlier release comes from a folder
// or from the live server.
TEST(PublishDelta, PreviousGivesAFreshFolderPatchesTheNextSequenceAndThePackageNumber) {
  // Runs the same fresh-folder publish against three kinds of earlier release: a folder, a folder
  // without freshen-delta, and the folder served over HTTP by a TestServer.
  enum class From { kFolder, kFolderWithoutOffers, kServer };
  for (const From from : {From::kFolder, From::kFolderWithoutOffers, From::kServer}) {
    const bool overHttp = from == From::kServer;
    SCOPED_TRACE(overHttp                             ? "--previous URL"
                 : from == From::kFolderWithoutOffers ? "--previous DIR, published before offers"
                                                      : "--previous DIR");
    TempTree source;
    const std::string before = Lines(3000);
    const std::string after = Lines(3000, 7);
    // copy.txt starts with the same bytes as app.txt, and both change. Two names then share one
    // earlier version, which must serve as the patch source for each.
    source.File("app.txt", before).File("same.txt", Lines(100)).File("copy.txt", before);
    TempTree target;
    const std::string live = target.Path("live");
    PublishOptions first = Options(source.Root(), live);
    // The package number is set only on the first publish. The fresh manifest must carry 4 forward
    // from the earlier release.
    first.packageVersion = 4;
    ASSERT_TRUE(Publish(first));
    // As a publisher before offers left it: versions only as the files served.
    if (from == From::kFolderWithoutOffers) fs::remove_all(live + "/files/freshen-delta");
    testing::TestServer server;
    server.ServeFolder(live);

    source.File("app.txt", after).File("copy.txt", Lines(3000, 8));  // two names, one earlier version
    const std::string fresh = target.Path("fresh");
    PublishOptions next = Options(source.Root(), fresh);
    next.previous = overHttp ? server.Url() : live;
    ASSERT_TRUE(Publish(next));

    EXPECT_EQ(SequenceIn(fresh), SequenceIn(live) + 1);
    EXPECT_EQ(ManifestIn(fresh)[kUpdateVersionKey], "4") << "clients need not take the package again";
    const ReleaseIndex index = IndexIn(fresh);
    const IndexEntry& app = *index.Find("app.txt");
    ASSERT_EQ(app.patches.size(), 1u);
    EXPECT_EQ(app.patches[0].fromSha256, Sha256Hex(before));
    EXPECT_EQ(Decoded(fresh + "/files/" + PatchBlobName(Sha256Hex(before), app.sha256), before), after);
    ASSERT_EQ(index.Find("copy.txt")->patches.size(), 1u);
    EXPECT_EQ(index.Find("copy.txt")->patches[0].fromSha256, Sha256Hex(before));
    // The earlier version stays in the fresh folder for the next publish.
    EXPECT_EQ(TempTree::ReadFile(fresh + "/files/freshen-delta/versions/" + Sha256Hex(before)), before);
    if (overHttp) {
      const auto requests = server.Requests();
      // rfind(prefix, 0) == 0 tests for "starts with", so a query string does not hide a fetch.
      // same.txt is unchanged and needs no patch source, so it must not be requested.
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [](const std::string& r) { return r.rfind("/files/same.txt", 0) == 0; }),
                0)
          << "only the versions patches are made from are fetched";
    }
  }
}

TEST(PublishDelta, TheSequenceNeverGoesDown) {
  TempTree source;
  source.File("a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  // The clock is read before the first publish, so the first sequence can be checked to be at
  // least that value.
  const int64_t now = std::time(nullptr);
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const int64_t first = SequenceIn(out);
  EXPECT_GE(first, now) << "a first release starts at the clock, above any count of earlier releases";
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  EXPECT_EQ(SequenceIn(out), first + 1);

  const auto snapshot = [&] { return target.Snapshot("out"); };
  const Files before = snapshot();
  // Tries 1, the first sequence, and first + 1, which is the current one. Each is refused because
  // it is not above the published release, and the folder snapshot stays byte for byte the same.
  for (const int64_t lower : {int64_t{1}, first, first + 1}) {
    PublishOptions options = Options(source.Root(), out);
    options.sequence = lower;
    const Status refused = Publish(options);
    EXPECT_FALSE(refused) << lower;
    EXPECT_NE(refused.cause().find("not above the published release"), std::string::npos) << refused.cause();
    EXPECT_EQ(snapshot(), before) << "nothing written";
  }
  PublishOptions higher = Options(source.Root(), out);
  higher.sequence = first + 100;
  ASSERT_TRUE(Publish(higher));
  EXPECT_EQ(SequenceIn(out), first + 100);

  // A fresh folder given the earlier one continues from it, and refuses to go below it.
  PublishOptions fresh = Options(source.Root(), target.Path("fresh"));
  fresh.previous = out;
  fresh.sequence = first + 50;
  EXPECT_FALSE(Publish(fresh));
  EXPECT_FALSE(target.Exists("fresh"));
  fresh.sequence.reset();
  ASSERT_TRUE(Publish(fresh));
  EXPECT_EQ(SequenceIn(target.Path("fresh")), first + 101);
}

TEST(PublishDelta, ASecondPublisherIntoTheSameFolderIsRefused) {
  TempTree source;
  source.File("a", "a");
  TempTree target;
  const std::string out = target.Path("out");
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const std::string manifest = target.Read("out/manifest.txt");
  // The test takes an exclusive flock on the output folder itself, so the publisher must find that
  // lock taken.
  const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  source.File("a", "changed");
  const Status refused = Publish(Options(source.Root(), out));
  ::close(held);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.cause().find("another freshen-publish"), std::string::npos) << refused.cause();
  // The refused publish left the manifest untouched.
  EXPECT_EQ(target.Read("out/manifest.txt"), manifest);
}

testing::ProgramResult RunPublisher(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& environment = {}) {
  // Runs the built freshen-publish program as a separate process with extra environment, which the
  // kill test needs.
  return testing::RunProgram(FRESHEN_PUBLISH_PROGRAM, args, environment);
}

// The manifest's chain as a client checks it: list, index, package and every
// file by hash. Empty when whole, else what is wrong.
std::string ChainProblems(const std::string& out) {
  // Reads the served folder from the manifest. Checks in turn the list, the index, the package and
  // every listed file against their hashes, then makes sure each offered blob and patch exists. It
  // returns the first mismatch as text.
  KeyValueMap manifest = ManifestIn(out);
  const std::string served = out + "/" + manifest[kServerKey];
  const std::string list = TempTree::ReadFile(served + kRemoteListName);
  if (Sha256Hex(list) != manifest[kFileListVersionKey]) return "the list is not the manifest's";
  if (Sha256Hex(TempTree::ReadFile(served + kRemoteIndexName)) != manifest[kIndexHashKey]) {
    return "the index is not the manifest's";
  }
  if (HashFile(served + PackageName(NumberOf(manifest[kUpdateVersionKey]))) != manifest[kPackageHashKey]) {
    return "the package is not the manifest's";
  }
  for (const auto& [name, hash] : ParseRecords(list)) {
    if (HashFile(served + name) != hash) return name + " is not the list's";
  }
  auto index = ParseReleaseIndex(TempTree::ReadFile(served + kRemoteIndexName));
  if (!index) return "the index is unreadable";
  for (const auto& [name, entry] : index->entries) {
    if (entry.compressedSize && !fs::exists(served + CompressedBlobName(entry.sha256))) return name + ": no blob";
    for (const PatchOffer& patch : entry.patches) {
      if (!fs::exists(served + PatchBlobName(patch.fromSha256, entry.sha256))) return name + ": no patch";
    }
  }
  return {};
}

// For each kill point, kills a real publisher run there through FRESHEN_TEST_KILL_AT. Only the
// kill after the manifest is placed leaves the new release served. In every case the chain must be
// whole, a client must install the release that is served, and a second run must finish and clear
// the staging.
TEST(PublishProgram, AKilledPublishLeavesOneWholeReleaseAndTheNextOneFinishes) {
  struct Row {
    const char* point;
    bool newReleaseServed;
  };
  for (const Row& row :
       {Row{"publish-staged", false}, Row{"publish-offers-placed", false}, Row{"publish-manifest-placed", true}}) {
    SCOPED_TRACE(row.point);
    TempTree source;
    source.File("app.txt", Lines(2000)).File("data/keep.txt", Lines(50));
    testing::ReleaseFixture client;
    const std::string out = client.tree.Path("server");
    ASSERT_TRUE(Publish(Options(source.Root(), out)));
    // Taken after the first publish, so it is what a client must install while the old release is
    // still served.
    const Files first = source.Snapshot();
    const std::string firstManifest = client.tree.Read("server/manifest.txt");

    source.File("app.txt", Lines(2000, 3)).File("new.txt", "new");
    const auto killed = RunPublisher({"--from", source.Root(), "--to", out}, {{"FRESHEN_TEST_KILL_AT", row.point}});
    // The runner gives -1 for this killed run.
    ASSERT_EQ(killed.exitCode, -1) << "killed at " << row.point << ": " << killed.err;
    if (!row.newReleaseServed) {
      EXPECT_EQ(client.tree.Read("server/manifest.txt"), firstManifest);
    }
    EXPECT_EQ(ChainProblems(out), "");

    RunResult result = client.RunUpdate();
    ASSERT_TRUE(result.succeeded) << result.reason;
    EXPECT_EQ(client.Installed(), row.newReleaseServed ? source.Snapshot() : first);

    const auto finished = RunPublisher({"--from", source.Root(), "--to", out});
    ASSERT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_EQ(ChainProblems(out), "");
    // Staging entries are recognised by the ".freshen-publish" prefix of their names in the output
    // folder.
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".freshen-publish", 0), std::string::npos)
          << "a killed publisher's staging is cleared";
    }
    result = client.RunUpdate();
    ASSERT_TRUE(result.succeeded) << result.reason;
    EXPECT_EQ(client.Installed(), source.Snapshot());
  }
}

// The client takes the cheapest form the publisher offers: a patch for a small
// change to a large file, and installs exactly the new bytes.
TEST(PublishProgram, AClientUpdatesByThePatchThePublisherMade) {
  // 20000 lines make the file large enough that a patch for one changed line is the cheapest form
  // the client can choose.
  TempTree source;
  const std::string before = Lines(20000);
  source.File("lib/big.txt", before).File("small.txt", "small");
  testing::ReleaseFixture client;
  const std::string out = client.tree.Path("server");
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  RunResult result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;

  // Clears the first update's requests, so the counts below cover only the update to the patched
  // release.
  client.server.ClearRequests();
  source.File("lib/big.txt", Lines(20000, 12345));
  ASSERT_TRUE(Publish(Options(source.Root(), out)));
  const std::string patch = "/files/" + PatchBlobName(Sha256Hex(before), Sha256Hex(Lines(20000, 12345)));
  ASSERT_TRUE(fs::exists(out + patch));
  result = client.RunUpdate();
  ASSERT_TRUE(result.succeeded) << result.reason;
  EXPECT_EQ(client.Installed(), source.Snapshot());
  // The patch is fetched exactly once, and the raw file not at all, yet the installed tree still
  // matches the source.
  EXPECT_EQ(client.server.Count(patch), 1);
  EXPECT_EQ(client.server.Count("/files/lib/big.txt"), 0) << "the raw file is not fetched";
}

std::string DateIn(int days) {
  // Today plus `days`, formatted in UTC as "YYYY-MM-DD". For example, DateIn(7) is the date one
  // week ahead. The 10 characters and the NUL fit in 16 bytes.
  const std::time_t when = std::time(nullptr) + days * 86400;
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// Three runs into one folder. A signed run with the default expiry, 365 days by the expected date.
// An unsigned run with a 7-day expiry, which deletes the earlier signature and reports it. A final
// unsigned run, which has no signature left to remove.
TEST(PublishProgram, ShowsProgressTheExpiryDateAndARemovedSignature) {
  TempTree keys;
  ASSERT_EQ(RunPublisher({"keygen", "--out", keys.Path("release.key")}).exitCode, 0);
  TempTree source;
  source.File("app.txt", Lines(100));
  TempTree target;
  const std::string out = target.Path("out");

  const auto signedRun = RunPublisher({"--from", source.Root(), "--to", out, "--sign-key", keys.Path("release.key")});
  ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
  EXPECT_NE(signedRun.out.find("expires   " + DateIn(365)), std::string::npos) << signedRun.out;
  EXPECT_NE(signedRun.err.find("freshen-publish: copying 1/1 files"), std::string::npos) << signedRun.err;
  // Progress goes to stderr. Because stderr is captured here and is not a terminal, there are no
  // carriage-return redraws.
  EXPECT_EQ(signedRun.err.find('\r'), std::string::npos) << "plain lines when stderr is not a terminal";
  ASSERT_TRUE(target.Exists("out/manifest.txt.sig"));

  const auto unsignedRun = RunPublisher({"--from", source.Root(), "--to", out, "--expires-days", "7"});
  ASSERT_EQ(unsignedRun.exitCode, 0) << unsignedRun.err;
  EXPECT_NE(unsignedRun.out.find("expires   " + DateIn(7)), std::string::npos) << unsignedRun.out;
  EXPECT_FALSE(target.Exists("out/manifest.txt.sig"));
  EXPECT_NE(unsignedRun.out.find("removed   " + out + "/manifest.txt.sig"), std::string::npos) << unsignedRun.out;

  const auto again = RunPublisher({"--from", source.Root(), "--to", out});
  EXPECT_EQ(again.out.find("removed   "), std::string::npos) << again.out;
}

}  // namespace
}  // namespace freshen
