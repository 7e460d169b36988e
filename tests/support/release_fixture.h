#pragma once
// A server-side release and an installation, for engine tests: Publish() lays a
// release out as the publisher does (manifest, file list, files, package) in a
// folder the loopback server serves; Context() builds an UpdateContext on it,
// Env() and Layout() hand single stages what a run would.

#include <map>
#include <memory>
#include <string>

#include <optional>
#include <vector>

#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "engine/update_context.h"
#include "tests/support/archive_builder.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen::testing {

using Files = std::map<std::string, std::string>;

// What a release carries beyond its files; the defaults make a plain valid one.
struct ReleaseExtras {
  int64_t sequence = 1;
  int64_t expiresIn = 3600;                                 // seconds from now; negative: already expired
  std::optional<std::string> listText;                      // instead of the list made from the files
  std::optional<std::vector<ArchiveEntry>> packageEntries;  // instead of the files
  std::optional<std::string> indexText;                     // a release index, named by the manifest

  ReleaseExtras& Sequence(int64_t value) {
    sequence = value;
    return *this;
  }
  ReleaseExtras& ExpiresIn(int64_t seconds) {
    expiresIn = seconds;
    return *this;
  }
  ReleaseExtras& List(std::string text) {
    listText = std::move(text);
    return *this;
  }
  ReleaseExtras& Package(std::vector<ArchiveEntry> entries) {
    packageEntries = std::move(entries);
    return *this;
  }
  ReleaseExtras& Index(std::string text) {
    indexText = std::move(text);
    return *this;
  }
};

class ReleaseFixture {
 public:
  ReleaseFixture();

  // Writes release `files` with package number `packageVersion` under server/,
  // signed when `signingKey` is set.
  void Publish(const Files& files, int packageVersion = 1, const ReleaseExtras& extras = {});

  // A fresh context (the previous one is destroyed) with a fresh sink.
  UpdateContext& Context(RunMode mode = RunMode::kUpdate);
  // Builds a context and runs one whole update.
  RunResult RunUpdate();

  // What a run hands its stages, afresh (the sink is cleared).
  RunEnvironment& Env();
  freshen::Installation Layout() const { return Installation::At(AppDir(), settings.manifestName); }
  // The manifest check that the later stages build on; fails the test when it fails.
  ManifestCheck CheckedManifest();

  std::string AppDir() const { return tree.Root() + "app/"; }
  // The installation's files, without the client's own bookkeeping.
  Files Installed() const;

  TestServer server;
  TempTree tree;
  UpdaterSettings settings;
  RecordingSink sink;
  std::string signingKey;  // PEM; see UseSigning()

  // Makes a key pair: later releases are signed and the client checks them.
  void UseSigning();

 private:
  struct StageKit {
    StageKit(const UpdaterSettings& settings, RecordingSink& sink)
        : progress(&sink),
          env{settings, downloader, progress, &sink, stop, &SystemNow} {}
    Downloader downloader;
    ProgressReporter progress;
    std::atomic<bool> stop{false};
    RunEnvironment env;
  };

  std::unique_ptr<UpdateContext> context_;
  std::unique_ptr<StageKit> kit_;
};

}  // namespace freshen::testing
