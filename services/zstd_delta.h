#pragma once
// Compressed files and patches, both single zstd frames: a compressed file is
// the file alone; a patch is the new version compressed with the old version
// as its prefix, so that long-distance matching finds what the two share. Every
// frame carries its content size and a checksum, so a patch applied to the wrong
// old version fails instead of giving plausible bytes.
//
// Decoding maps the frame, the reference and the output: it holds no window on
// the heap, whatever the file's size.

#include <cstdint>
#include <string>

#include "services/status.h"

namespace freshen {

inline constexpr int kDefaultZstdLevel = 19;

// Writes `sourcePath` compressed to `framePath`.
Status CompressFile(const std::string& sourcePath, const std::string& framePath, int level = kDefaultZstdLevel);

// Writes the patch that turns `oldPath` into `newPath` to `framePath`.
Status CreatePatch(const std::string& oldPath, const std::string& newPath, const std::string& framePath,
                   int level = kDefaultZstdLevel);

// Decodes the frame at `framePath` into `outputPath` (created or truncated),
// with `referencePath` as the prefix of a patch (empty for a compressed file).
// Refused before anything is written: a frame that does not say its size, or
// says more than `maxOutput` bytes. On failure `outputPath` is removed.
Status DecodeToFile(const std::string& framePath, const std::string& referencePath, const std::string& outputPath,
                    uint64_t maxOutput);

// The same over files the caller opened (through services/install_root.h, so
// that no link is followed): the frame and the reference are mapped for
// reading, the output, open for reading and writing, is truncated to the
// frame's content size and written through a mapping. The paths only name the
// files in a failure's cause. On failure the output's content is undefined;
// removing it is the caller's part.
struct DecodeFiles {
  int frameFd = -1;
  std::string framePath;
  int referenceFd = -1;  // -1: a compressed file, no reference
  std::string referencePath;
  int outputFd = -1;
  std::string outputPath;
};
Status DecodeBetween(const DecodeFiles& files, uint64_t maxOutput);

}  // namespace freshen
