#include "tests/support/release_fixture.h"

#include <filesystem>

#include "services/key_value_file.h"
#include "services/sha256.h"
#include "tests/support/archive_builder.h"

namespace freshen::testing {

ReleaseFixture::ReleaseFixture() {
  settings.serverUrl = server.Url();
  settings.baseDirectorySetting = tree.Root() + "app";
  tree.Folder("app");
  server.ServeFolder(tree.Path("server"));
}

void ReleaseFixture::Publish(const Files& files, int packageVersion) {
  std::filesystem::remove_all(tree.Path("server"));
  KeyValueMap list;
  std::vector<ArchiveEntry> entries;
  for (const auto& [name, content] : files) {
    tree.File("server/files/" + name, content);
    list[name] = Sha256Hex(content);
    entries.push_back({name, content});
  }
  const std::string listText = FormatRecords(list);
  tree.File("server/files/" + std::string(kRemoteListName), listText);
  const std::string package = tree.Path("server/files/" + PackageName(packageVersion));
  WriteArchive(package, entries);
  const std::string packageBytes = tree.Read("server/files/" + PackageName(packageVersion));
  const KeyValueMap manifest = {
      {kUpdateVersionKey, std::to_string(packageVersion)},
      {kUpdateSizeKey, std::to_string((packageBytes.size() + 1023) / 1024)},
      {kPackageHashKey, Sha256Hex(packageBytes)},
      {kFileListVersionKey, Sha256Hex(listText)},
      {kServerKey, "files/"},
  };
  tree.File("server/manifest.txt", FormatRecords(manifest));
}

UpdateContext& ReleaseFixture::Context() {
  context_.reset();
  sink.Clear();
  context_ = std::make_unique<UpdateContext>(settings, &sink, &sink, tree.Root() + "module/");
  return *context_;
}

RunResult ReleaseFixture::RunUpdate() { return Context().Run(); }

Files ReleaseFixture::Installed() const {
  Files files;
  for (auto& [name, content] : tree.Snapshot("app")) {
    const std::string relative = name.substr(4);
    if (IsReservedName(relative)) continue;
    files[relative] = content;
  }
  return files;
}

}  // namespace freshen::testing
