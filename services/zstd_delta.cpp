/*
 * Compresses a file into one zstd frame, or builds a patch: the new file compressed with the old
 * file referenced as a prefix, so long-distance matching can reach what the two share. Every input
 * is mapped read-only through MappedFile. Encode streams the mapped source through one compression
 * context into a stdio file. DecodeInto checks the frame header against a size cap, sizes the
 * output, and decodes in a single call straight into a shared mapping of it. The path-based entry
 * points open files themselves and unlink a failed output; DecodeBetween maps descriptors the
 * caller opened and leaves any cleanup to the caller.
 */
#include "services/zstd_delta.h"

#include "services/file_io.h"
#ifdef _WIN32
#include "services/mman_windows.h"
#else
#include <sys/mman.h>
#endif

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace freshen {
namespace {

// Owns one descriptor and closes it when the scope ends, so the early returns in MappedFile::Open
// and Decode do not leak it. Copying is deleted so two owners cannot close the same number. -1
// means nothing to close.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

// A whole file mapped for reading; an empty file maps to nothing.
class MappedFile {
 public:
  // Opens read-only and maps the whole file. The Descriptor closes the fd on return, while a POSIX
  // mapping stays valid after its descriptor is closed. On failure `error` gets the reason and
  // nullptr comes back.
  static std::unique_ptr<MappedFile> Open(const std::string& path, std::string& error) {
    Descriptor file(OpenPath(path, O_RDONLY));
    if (file.fd < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    return Map(file.fd, path, error);
  }
  // The descriptor stays the caller's; the mapping outlives it.
  static std::unique_ptr<MappedFile> Map(int fd, const std::string& path, std::string& error) {
    // Only regular files pass, because directories, pipes and devices have no st_size that can be
    // mapped as content.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      error = "cannot read " + path + ": not a regular file";
      return nullptr;
    }
    auto mapped = std::unique_ptr<MappedFile>(new MappedFile);
    mapped->size_ = static_cast<size_t>(info.st_size);
    // mmap refuses a zero length, so an empty file yields an object with a null data_ and size 0.
    // Encode then hands zstd a null pointer with length 0, and both refPrefix calls skip an empty
    // reference.
    if (mapped->size_ == 0) return mapped;
    void* data = mmap(nullptr, mapped->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      error = "cannot map " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    // A hint only: its return value is ignored because a refused hint changes nothing the caller
    // sees.
    madvise(data, mapped->size_, MADV_SEQUENTIAL);
    mapped->data_ = static_cast<const char*>(data);
    return mapped;
  }
  ~MappedFile() {
    // data_ stays null for an empty file, so only real mappings are unmapped.
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  // Private, so instances come only from Map, which keeps data_ and size_ consistent.
  MappedFile() = default;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Deleters for unique_ptr, so each zstd context is freed on every return path.
struct CompressorFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DecompressorFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The smallest window that still reaches from the end of the frame back to the
// start of its prefix, so nothing the two versions share is out of reach.
int WindowLogFor(uint64_t bytes) {
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  // Doubles from the library's lower bound until the window covers `bytes`, capped at the upper
  // bound. Example: 1,500,000 bytes passes 2^20 = 1,048,576 (too small) and stops at 2^21 =
  // 2,097,152, giving 21.
  int log = bounds.lowerBound;
  while (log < bounds.upperBound && (uint64_t{1} << log) < bytes) ++log;
  return log;
}

// Adds zstd's own text for an error code to the message.
Status Failed(const std::string& what, size_t code) { return Status::Fail(what + ": " + ZSTD_getErrorName(code)); }

Status Encode(const MappedFile* reference, const MappedFile& source, const std::string& framePath, int level,
              const EncodeProgress& progress) {
  // Each parameter call below runs only if the previous one succeeded, so the first error is the
  // one reported.
  std::unique_ptr<ZSTD_CCtx, CompressorFree> context(ZSTD_createCCtx());
  if (!context) return Status::Fail("cannot start the compressor");
  ZSTD_CCtx* cctx = context.get();
  // The window must span the prefix plus the new content. Example: a 3 MiB old file and a 1 MiB
  // new one give 4 MiB, which is window log 22.
  const uint64_t reach = source.size() + (reference ? reference->size() : 0);
  size_t result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(result)) result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(result)) result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, WindowLogFor(reach));
  if (!ZSTD_isError(result)) result = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The pledged size puts the content size in the frame header, which DecodeInto refuses to do
  // without. zstd checks that exactly this many bytes arrive, and the loop below feeds the whole
  // mapping.
  if (!ZSTD_isError(result)) result = ZSTD_CCtx_setPledgedSrcSize(cctx, source.size());
  // zstd reads the prefix in place for this frame only, so the reference mapping must stay alive
  // until the loop ends; the caller keeps it alive for the whole of Encode.
  if (!ZSTD_isError(result) && reference && reference->size() > 0) {
    result = ZSTD_CCtx_refPrefix(cctx, reference->data(), reference->size());
  }
  if (ZSTD_isError(result)) return Failed("cannot set up the compressor", result);

  // Mode 0644 is used when the file is created. fdopen takes over the fd, so fclose closes it
  // later. If fdopen fails, the fd is closed here, and errno is saved first because close can
  // change it.
  const int fd = OpenPath(framePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!out) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return Status::Fail("cannot write " + framePath + ": " + std::strerror(error));
  }
  // One buffer of the size zstd suggests for a single flush is reused for every call.
  std::vector<char> buffer(ZSTD_CStreamOutSize());
  ZSTD_inBuffer input{source.data(), source.size(), 0};
  Status status = Status::Ok();
  // With ZSTD_e_end each call consumes input and fills at most one buffer. The return value counts
  // bytes still to flush, and 0 means the frame is complete. Each filled buffer is written before
  // the next call.
  for (;;) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      status = Failed("cannot compress", left);
      break;
    }
    if (std::fwrite(buffer.data(), 1, output.pos, out) != output.pos) {
      status = Status::Fail("cannot write " + framePath);
      break;
    }
    // Progress reports source bytes consumed (input.pos), not frame bytes written.
    if (progress) progress(input.pos);
    if (left == 0) break;
  }
  // fclose flushes stdio's buffer, so its failure is also a write failure, but it does not replace
  // an earlier cause. Any failure removes the partial frame.
  if (std::fclose(out) != 0 && status) status = Status::Fail("cannot write " + framePath);
  if (!status) RemoveFile(framePath);
  return status;
}

// Checks the frame's header, then decodes it into the file open at `outputFd`
// (truncated to the frame's content size first).
Status DecodeInto(const MappedFile& frame, const MappedFile* reference, int outputFd, const std::string& outputPath,
                  uint64_t maxOutput) {
  // Both refusals and the size cap come before the output is touched. ERROR means the bytes do not
  // start a frame; UNKNOWN means the header carries no size.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return Status::Fail("not a compressed frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return Status::Fail("the frame does not say its size");
  if (size > maxOutput) {
    return Status::Fail("the frame would decode to " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(maxOutput) + " allowed");
  }
  // The compressed size must cover the whole file exactly, so trailing bytes, a second frame and
  // truncation are all rejected.
  const size_t frameBytes = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frameBytes) || frameBytes != frame.size()) return Status::Fail("damaged frame");

  // Sets the file to exactly the decoded length. Pages beyond the end of a file cannot be written
  // through a mapping, and an output fd that was not opened with O_TRUNC loses its old tail here.
  if (::ftruncate(outputFd, static_cast<off_t>(size)) != 0) {
    return Status::Fail("cannot write " + outputPath + ": " + std::strerror(errno));
  }
  // The truncated empty file is already the result, and mmap would refuse a zero length.
  if (size == 0) return Status::Ok();
  // MAP_SHARED makes the decoded bytes land in the file itself.
  void* target = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, outputFd, 0);
  if (target == MAP_FAILED) return Status::Fail("cannot map " + outputPath + ": " + std::strerror(errno));

  std::unique_ptr<ZSTD_DCtx, DecompressorFree> context(ZSTD_createDCtx());
  Status status = Status::Ok();
  if (!context) {
    status = Status::Fail("cannot start the decompressor");
  } else {
    // Raises the accepted window to the decoder's maximum, above zstd's default limit, so frames
    // whose window WindowLogFor sized for large files still decode.
    size_t result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                           ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (!ZSTD_isError(result) && reference && reference->size() > 0) {
      result = ZSTD_DCtx_refPrefix(context.get(), reference->data(), reference->size());
    }
    // One pass into the mapped output: the decoder needs no window of its own.
    if (!ZSTD_isError(result)) result = ZSTD_decompressDCtx(context.get(), target, size, frame.data(), frame.size());
    // ZSTD_decompressDCtx returns the bytes written. A frame that would exceed `size` is an error
    // from zstd; one that comes up short is caught by the next test.
    if (ZSTD_isError(result)) {
      status = Failed("cannot decode", result);
    } else if (result != size) {
      status = Status::Fail("the frame decoded to fewer bytes than it said");
    }
  }
  // MS_ASYNC only schedules writeback; it is checked only when decoding succeeded, and the mapping
  // is released either way.
  if (status && msync(target, size, MS_ASYNC) != 0) status = Status::Fail("cannot write " + outputPath);
  munmap(target, size);
  return status;
}

Status Decode(const MappedFile& frame, const MappedFile* reference, const std::string& outputPath, uint64_t maxOutput) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_TRUNC empties an existing
  // file. Descriptor closes the fd after DecodeInto has already unmapped its view.
  Descriptor out(OpenPath(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (out.fd < 0) return Status::Fail("cannot write " + outputPath + ": " + std::strerror(errno));
  return DecodeInto(frame, reference, out.fd, outputPath, maxOutput);
}

}  // namespace

Status CompressFile(const std::string& sourcePath, const std::string& framePath, int level,
                    const EncodeProgress& progress) {
  std::string error;
  // No reference, so the frame holds the source alone.
  const auto source = MappedFile::Open(sourcePath, error);
  if (!source) return Status::Fail(error);
  return Encode(nullptr, *source, framePath, level, progress);
}

Status CreatePatch(const std::string& oldPath, const std::string& newPath, const std::string& framePath, int level,
                   const EncodeProgress& progress) {
  std::string error;
  // Both files share one error string, and only the failing open writes to it. The old file
  // becomes the prefix and the new one the content; both mappings outlive Encode.
  const auto reference = MappedFile::Open(oldPath, error);
  if (!reference) return Status::Fail(error);
  const auto source = MappedFile::Open(newPath, error);
  if (!source) return Status::Fail(error);
  return Encode(reference.get(), *source, framePath, level, progress);
}

Status DecodeToFile(const std::string& framePath, const std::string& referencePath, const std::string& outputPath,
                    uint64_t maxOutput) {
  std::string error;
  const auto frame = MappedFile::Open(framePath, error);
  if (!frame) return Status::Fail(error);
  // An empty referencePath means a plain compressed file, so no reference is mapped.
  std::unique_ptr<MappedFile> reference;
  if (!referencePath.empty()) {
    reference = MappedFile::Open(referencePath, error);
    if (!reference) return Status::Fail(error);
  }
  Status status = Decode(*frame, reference.get(), outputPath, maxOutput);
  // The output path is unlinked on any decode failure, including refusals made before any byte was
  // written, since Decode has already created or truncated the file. The cause is prefixed with
  // the frame's path.
  if (!status) {
    ::unlink(outputPath.c_str());
    return Status::Fail(framePath + ": " + status.cause());
  }
  return status;
}

Status DecodeBetween(const DecodeFiles& files, uint64_t maxOutput) {
  std::string error;
  // Map neither closes nor takes over the caller's descriptors, and referenceFd below 0 means no
  // reference.
  const auto frame = MappedFile::Map(files.frameFd, files.framePath, error);
  if (!frame) return Status::Fail(error);
  std::unique_ptr<MappedFile> reference;
  if (files.referenceFd >= 0) {
    reference = MappedFile::Map(files.referenceFd, files.referencePath, error);
    if (!reference) return Status::Fail(error);
  }
  Status status = DecodeInto(*frame, reference.get(), files.outputFd, files.outputPath, maxOutput);
  // Unlike DecodeToFile, the output is left in place on failure; only the cause gains the frame's
  // path.
  if (!status) return Status::Fail(files.framePath + ": " + status.cause());
  return status;
}

}  // namespace freshen
