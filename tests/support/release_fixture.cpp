/*
 * Builds a fake release and a client installation inside one TempTree. The constructor points the
 * settings at the loopback server and at the app folder, and makes that server serve the tree's
 * server/ folder. Publish() then writes a complete release there. Context() and Env() each throw
 * away the previous UpdateContext or StageKit and clear the shared RecordingSink, so each test
 * reads only what the new object reports.
 */
#include "tests/support/release_fixture.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "services/key_value_file.h"
#include "services/sha256.h"
#include "services/signature.h"
#include "tests/support/archive_builder.h"

namespace freshen::testing {

ReleaseFixture::ReleaseFixture() {
  settings.serverUrl = server.Url();
  settings.baseDirectorySetting = tree.Root() + "app";
  tree.Folder("app");
  // The server maps URL paths onto server/, so server/manifest.txt is served as /manifest.txt and
  // released files are served under /files/.
  server.ServeFolder(tree.Path("server"));
}

void ReleaseFixture::UseSigning() {
  KeyPair pair;
  // If key generation fails, nothing changes and later releases go out unsigned.
  if (GenerateKeyPair(pair)) {
    signingKey = pair.privatePem;
    settings.publicKey = pair.publicKeyBase64;
  }
}

void ReleaseFixture::Publish(const Files& files, int packageVersion, const ReleaseExtras& extras) {
  // The whole previous release is wiped first, so files from an earlier Publish are never served
  // by mistake.
  std::filesystem::remove_all(tree.Path("server"));
  KeyValueMap list;
  std::vector<ArchiveEntry> entries;
  size_t largest = 0;
  for (const auto& [name, content] : files) {
    tree.File("server/files/" + name, content);
    list[name] = Sha256Hex(content);
    entries.push_back({name, content});
    largest = std::max(largest, content.size());
  }
  // An overridden list can disagree with the files, but the manifest's list hash and size are
  // always computed from the text actually written.
  const std::string listText = extras.listText.value_or(FormatRecords(list));
  tree.File("server/files/" + std::string(kRemoteListName), listText);
  const std::string package = tree.Path("server/files/" + PackageName(packageVersion));
  WriteArchive(package, extras.packageEntries.value_or(entries));
  const std::string packageBytes = tree.Read("server/files/" + PackageName(packageVersion));
  KeyValueMap manifest = {
      {kUpdateVersionKey, std::to_string(packageVersion)},
      {kUpdateSizeKey, std::to_string((packageBytes.size() + 1023) / 1024)},
      {kPackageHashKey, Sha256Hex(packageBytes)},
      {kPackageSizeKey, std::to_string(packageBytes.size())},
      {kFileListVersionKey, Sha256Hex(listText)},
      {kListSizeKey, std::to_string(listText.size())},
      {kMaxFileSizeKey, std::to_string(largest)},
      {kSequenceKey, std::to_string(extras.sequence)},
      {kExpiresKey, std::to_string(std::time(nullptr) + extras.expiresIn)},
      {kServerKey, "files/"},
  };
  if (extras.indexText) {
    tree.File("server/files/" + std::string(kRemoteIndexName), *extras.indexText);
    manifest[kIndexHashKey] = Sha256Hex(*extras.indexText);
    manifest[kIndexSizeKey] = std::to_string(extras.indexText->size());
  }
  const std::string manifestText = FormatRecords(manifest);
  tree.File("server/manifest.txt", manifestText);
  // A .sig file is written only when a key is set and signing succeeds; the signature covers the
  // exact manifest text.
  if (!signingKey.empty()) {
    std::string signature;
    if (SignMessage(signingKey, manifestText, signature)) tree.File("server/manifest.txt.sig", signature + "\n");
  }
}

UpdateContext& ReleaseFixture::Context(RunMode mode) {
  // The old context is destroyed before the sink is cleared, and the new one is then built on the
  // same sink, which serves both as its UpdateSink and as its Notifier.
  context_.reset();
  sink.Clear();
  context_ = std::make_unique<UpdateContext>(settings, &sink, &sink, tree.Root() + "module/", mode);
  return *context_;
}

RunEnvironment& ReleaseFixture::Env() {
  kit_.reset();
  sink.Clear();
  kit_ = std::make_unique<StageKit>(settings, sink);
  return kit_->env;
}

ManifestCheck ReleaseFixture::CheckedManifest() {
  auto check = CheckManifest(Env(), Layout());
  // EXPECT rather than ASSERT lets the test go on; on failure it gets an empty ManifestCheck.
  EXPECT_TRUE(check) << check.cause();
  return check ? std::move(*check) : ManifestCheck{};
}

RunResult ReleaseFixture::RunUpdate() { return Context().Run(); }

Files ReleaseFixture::Installed() const {
  Files files;
  for (auto& [name, content] : tree.Snapshot("app")) {
    // Snapshot names are relative to the tree root, so dropping the first four characters removes
    // "app/".
    const std::string relative = name.substr(4);
    if (IsReservedName(relative)) continue;
    files[relative] = content;
  }
  return files;
}

}  // namespace freshen::testing
