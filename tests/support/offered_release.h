#pragma once
// A release whose index offers cheaper forms of its files, made by hand with
// services/zstd_delta.h as a publisher would: the compressed file and patches
// from earlier contents, under the download prefix's freshen-delta/ folder.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/release_fixture.h"

namespace freshen::testing {

struct Offers {
  Offers() = default;
  Offers(std::set<std::string> compressedNames, std::map<std::string, std::vector<std::string>> patches)
      : compressed(std::move(compressedNames)),
        patchFrom(std::move(patches)) {}

  std::set<std::string> compressed;                           // names offered compressed
  std::map<std::string, std::vector<std::string>> patchFrom;  // name -> earlier contents a patch turns into it
  std::map<std::string, uint32_t> modes;                      // 0644 unless named
};

// Publishes `files` through `fixture` with a release index that offers `offers`.
void PublishWithOffers(ReleaseFixture& fixture, const Files& files, const Offers& offers, int packageVersion = 1,
                       const ReleaseExtras& extras = {});

// The server paths of the blobs ("/files/freshen-delta/...").
std::string CompressedPath(const std::string& content);
std::string PatchPath(const std::string& oldContent, const std::string& newContent);

}  // namespace freshen::testing
