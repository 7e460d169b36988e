#pragma once
// A server-side release and an installation, for engine tests: Publish() lays a
// release out as the publisher does (manifest, file list, files, package) in a
// folder the loopback server serves; Context() builds an UpdateContext on it.

#include <map>
#include <memory>
#include <string>

#include "engine/update_context.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_server.h"

namespace freshen::testing {

using Files = std::map<std::string, std::string>;

class ReleaseFixture {
 public:
  ReleaseFixture();

  // Writes release `files` with package number `packageVersion` under server/.
  void Publish(const Files& files, int packageVersion = 1);

  // A fresh context (the previous one is destroyed) with a fresh sink.
  UpdateContext& Context();
  // Builds a context and runs one whole update.
  RunResult RunUpdate();

  std::string AppDir() const { return tree.Root() + "app/"; }
  // The installation's files, without the client's own bookkeeping.
  Files Installed() const;

  TestServer server;
  TempTree tree;
  UpdaterSettings settings;
  RecordingSink sink;

 private:
  std::unique_ptr<UpdateContext> context_;
};

}  // namespace freshen::testing
