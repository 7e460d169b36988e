/*
 * Publishes a release through a ReleaseFixture together with a release index that offers
 * compressed blobs and patch blobs for chosen files. Each blob is built with the zstd_delta
 * services in a scratch blobs/ folder, listed in the index under its SHA-256 based name, and
 * copied into server/files after the release is published. CompressedPath and PatchPath give the
 * server paths that a test expects to see requested.
 */
#include "tests/support/offered_release.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "services/release_format.h"
#include "services/release_index.h"
#include "services/sha256.h"
#include "services/zstd_delta.h"

namespace fs = std::filesystem;

namespace freshen::testing {
namespace {

// Makes one blob in the scratch folder; gives its size.
uint64_t MakeBlob(TempTree& tree, const std::string& blobName, const std::string& content, const std::string* old) {
  // Every call overwrites the same blob-source/new (and blob-source/old) scratch files, so these
  // files hold only the latest blob's inputs. Blobs are encoded at level 3.
  tree.File("blob-source/new", content);
  const std::string frame = tree.Path("blobs/" + blobName);
  fs::create_directories(fs::path(frame).parent_path());
  Status made = Status::Ok();
  if (old) {
    tree.File("blob-source/old", *old);
    made = CreatePatch(tree.Path("blob-source/old"), tree.Path("blob-source/new"), frame, 3);
  } else {
    made = CompressFile(tree.Path("blob-source/new"), frame, 3);
  }
  EXPECT_TRUE(made) << made.cause();
  return fs::file_size(frame);
}

}  // namespace

void PublishWithOffers(ReleaseFixture& fixture, const Files& files, const Offers& offers, int packageVersion,
                       const ReleaseExtras& extras) {
  // Blobs left from an earlier publish are removed first, so the copy below sends only this
  // release's blobs.
  fs::remove_all(fixture.tree.Path("blobs"));
  ReleaseIndex index;
  for (const auto& [name, content] : files) {
    IndexEntry entry;
    entry.name = name;
    entry.sha256 = Sha256Hex(content);
    entry.size = content.size();
    // Files without an entry in offers.modes keep IndexEntry's default mode.
    if (const auto mode = offers.modes.find(name); mode != offers.modes.end()) entry.mode = mode->second;
    if (offers.compressed.contains(name)) {
      entry.compressedSize = MakeBlob(fixture.tree, CompressedBlobName(entry.sha256), content, nullptr);
    }
    if (const auto olds = offers.patchFrom.find(name); olds != offers.patchFrom.end()) {
      for (const std::string& old : olds->second) {
        const std::string from = Sha256Hex(old);
        // Each patch offer records the SHA-256 of the old content it starts from and the size of
        // the patch blob made from it.
        entry.patches.push_back({from, MakeBlob(fixture.tree, PatchBlobName(from, entry.sha256), content, &old)});
      }
      // Sorting by source hash makes the index independent of the order in which the earlier
      // contents were listed.
      std::sort(entry.patches.begin(), entry.patches.end(),
                [](const PatchOffer& a, const PatchOffer& b) { return a.fromSha256 < b.fromSha256; });
    }
    index.entries[name] = entry;
  }
  // The caller's extras are copied so the index text can be added without changing them.
  ReleaseExtras withIndex = extras;
  withIndex.Index(FormatReleaseIndex(index));
  fixture.Publish(files, packageVersion, withIndex);
  // File by file: the Windows library's recursive copy refuses a folder that is there already.
  const fs::path blobs = fixture.tree.Path("blobs");
  // When no file was offered compressed or patched, no blobs folder exists and there is nothing to
  // copy.
  if (!fs::exists(blobs)) return;
  for (const auto& entry : fs::recursive_directory_iterator(blobs)) {
    if (!entry.is_regular_file()) continue;
    // Each blob keeps its path relative to blobs/ under server/files, which matches the "/files/"
    // prefix that CompressedPath and PatchPath return.
    const fs::path target = fs::path(fixture.tree.Path("server/files")) / fs::relative(entry.path(), blobs);
    fs::create_directories(target.parent_path());
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
  }
}

std::string CompressedPath(const std::string& content) { return "/files/" + CompressedBlobName(Sha256Hex(content)); }

std::string PatchPath(const std::string& oldContent, const std::string& newContent) {
  return "/files/" + PatchBlobName(Sha256Hex(oldContent), Sha256Hex(newContent));
}

}  // namespace freshen::testing
