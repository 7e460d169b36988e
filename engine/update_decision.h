#pragma once
// What a run does once it knows the manifest and the installed files: the one
// place that decides whether to update and by which route.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/manifest_check.h"

namespace freshen {

struct UpdateDecision {
  bool updateNeeded = false;
  bool fullUpdate = false;  // the package route, with the full-update preparation
  bool emptyCacheFolder = false;

  friend bool operator==(const UpdateDecision&, const UpdateDecision&) = default;
};

// `listInstalled`: the installed file list can be read; `missingFiles`: listed
// files that are gone from the installation; `verify`: every installed file is
// to be checked against the release, so the update pass always runs.
UpdateDecision DecideUpdate(const ManifestFlags& flags, bool listInstalled, size_t missingFiles, bool verify = false);

enum class Route { kPerFile, kPackage };

// What each route would move, when it is known: the package's size (the
// manifest's pack_size) and the files' cheapest forms with their requests
// (PerFileBytes in engine/pending_downloads.h; known only with an index).
struct RouteCosts {
  std::optional<uint64_t> packageBytes;
  std::optional<uint64_t> perFileBytes;
};

// After the file update pass: files one by one only when the installed list
// could be compared and no full update was decided; even then the package,
// when both costs are known and it moves fewer bytes (its one request counted
// as one file's). Both routes end in the same tree.
Route ChooseRoute(const UpdateDecision& decision, bool incrementalPossible, const RouteCosts& costs = {});

}  // namespace freshen
