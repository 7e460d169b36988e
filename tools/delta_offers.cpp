/*
 * Decides which download forms each content of a new release gets on the server: a compressed
 * frame, and patches from versions that earlier kept releases held under the same names.
 * MakeOffers narrows the earlier releases to a window, groups files by hash, stages each content's
 * version blob, and reuses the offers a content already published keeps when their blobs are still
 * present. Any missing forms are queued as Jobs, which RunJobs makes on worker threads.
 * ChooseOffers then drops every form not smaller than the whole file, and blobs made but not
 * offered are removed from staging. NeededBlobs lists what a kept release refers to.
 */
#include "tools/delta_offers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "services/paths.h"
#include "services/release_format.h"
#include "services/zstd_delta.h"

namespace fs = std::filesystem;

namespace freshen {
namespace {

// One blob to make: a compressed frame when sourcePath is empty, otherwise a patch from sourcePath
// (whose hash is sourceSha) to the file. RunJobs fills status and madeBytes, and inputBytes orders
// the jobs and counts toward progress.
struct Job {
  const DeltaFile* file = nullptr;
  std::string sourcePath;  // empty: the file compressed alone
  std::string sourceSha;
  std::string blobName;
  uint64_t inputBytes = 0;
  Status status = Status::Ok();
  uint64_t madeBytes = 0;
};

// One content of the new release, and every name it goes by.
struct Content {
  const DeltaFile* file = nullptr;
  std::vector<std::string> names;
};

// Gives nullopt on any error, so in Has a missing file never equals a given size.
std::optional<uint64_t> SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(PathFromUtf8(path), ec);
  if (ec) return std::nullopt;
  return size;
}

class BlobFinder {
 public:
  BlobFinder(const DeltaSetting& setting, const EarlierRelease& earlier) : setting_(setting), earlier_(earlier) {}

  // A blob already made, in OUT or in the earlier release, of this size when one is given.
  bool Has(const std::string& blobName, std::optional<uint64_t> size = std::nullopt) const {
    std::string path = setting_.serverRoot + blobName;
    std::error_code ec;
    // Not a regular file under serverRoot: the earlier release's path is tried instead, and an
    // empty path from it means the blob is found nowhere.
    if (!fs::is_regular_file(PathFromUtf8(path), ec)) path = earlier_.BlobPath(blobName);
    if (path.empty()) return false;
    // With a size given, a blob of another size, or one whose size cannot be read, counts as
    // absent.
    return !size || SizeOf(path) == size;
  }

 private:
  const DeltaSetting& setting_;
  const EarlierRelease& earlier_;
};

// The offers a content already published keeps, when all of its blobs are still there.
std::optional<Offers> Reused(const IndexEntry& prior, const std::set<std::string>& sources, const BlobFinder& blobs) {
  Offers offers;
  // A missing or wrong-sized compressed blob drops the whole reuse, so the caller queues the
  // compressed frame and every patch afresh.
  if (prior.compressedSize) {
    if (!blobs.Has(CompressedBlobName(prior.sha256), prior.compressedSize)) return std::nullopt;
    offers.compressedSize = prior.compressedSize;
  }
  // A patch is kept only when its source is still among this content's sources in the window and
  // its blob is there at the recorded size; other patches are dropped here without being remade.
  for (const PatchOffer& patch : prior.patches) {
    if (sources.contains(patch.fromSha256) && blobs.Has(PatchBlobName(patch.fromSha256, prior.sha256), patch.size)) {
      offers.patches.push_back(patch);
    }
  }
  return offers;
}

// Runs the jobs on `workers` threads, largest first, telling progress from this
// thread: at every job's end and every second while one runs.
void RunJobs(std::vector<Job>& jobs, const std::string& stagingRoot, unsigned workers,
             const PublishProgressFn& progress) {
  // Largest first, so the longest jobs start early instead of leaving one thread working alone at
  // the end.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.inputBytes > b.inputBytes; });
  PublishProgress shown{"compressing and patching", "forms", 0, jobs.size(), 0, 0};
  for (const Job& job : jobs) shown.totalBytes += job.inputBytes;
  // With no jobs there is no progress report and no thread.
  if (jobs.empty()) return;
  if (progress) progress(shown);

  std::mutex mutex;
  std::condition_variable finished;
  size_t doneJobs = 0;
  // One counter per job, written by its worker through `told` and summed by this thread, hence
  // atomic.
  std::vector<std::atomic<uint64_t>> consumed(jobs.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // fetch_add hands each index to exactly one worker; a worker stops once the index passes the
    // last job.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      const std::string frame = stagingRoot + job.blobName;
      const EncodeProgress told = [&consumed, i](uint64_t bytes) { consumed[i].store(bytes); };
      job.status = job.sourcePath.empty()
                       ? CompressFile(job.file->stagedPath, frame, kDefaultZstdLevel, told)
                       : CreatePatch(job.sourcePath, job.file->stagedPath, frame, kDefaultZstdLevel, told);
      if (job.status) job.madeBytes = SizeOf(frame).value_or(0);
      // On a job's end, success or failure, its counter is set to the full input, so doneBytes
      // reaches totalBytes when all are done.
      consumed[i].store(job.inputBytes);
      // doneJobs changes under the lock the waiter holds, and the notify wakes it before its
      // one-second timeout.
      const std::lock_guard lock(mutex);
      ++doneJobs;
      finished.notify_one();
    }
  };
  std::vector<std::thread> threads;
  // Never more threads than jobs and at least one: workers 8 with 3 jobs gives 3 threads, workers
  // 0 gives 1.
  for (unsigned w = 0; w < std::max(1u, std::min<unsigned>(workers, jobs.size())); ++w) threads.emplace_back(work);
  std::unique_lock lock(mutex);
  while (doneJobs < jobs.size()) {
    finished.wait_for(lock, std::chrono::seconds(1));
    shown.doneItems = doneJobs;
    shown.doneBytes = 0;
    for (const auto& bytes : consumed) shown.doneBytes += bytes.load();
    if (progress) progress(shown);
  }
  lock.unlock();
  // By now every index is claimed and finished, so each worker has left its loop and the joins
  // return.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

// Example: raw 1000 and compressed 600 offer the frame, and a 650-byte patch is dropped while a
// 400-byte one stays; compressed 1200 is not offered, whole becomes 1000, and the 650-byte patch
// stays. Patches are sorted by source hash.
Offers ChooseOffers(uint64_t rawSize, std::optional<uint64_t> compressedSize, std::vector<PatchOffer> patches) {
  Offers offers;
  if (compressedSize && *compressedSize < rawSize) offers.compressedSize = compressedSize;
  const uint64_t whole = offers.compressedSize.value_or(rawSize);
  for (const PatchOffer& patch : patches) {
    if (patch.size < whole) offers.patches.push_back(patch);
  }
  std::sort(offers.patches.begin(), offers.patches.end(),
            [](const PatchOffer& a, const PatchOffer& b) { return a.fromSha256 < b.fromSha256; });
  return offers;
}

// Besides the release record, each file entry needs its version blob, its compressed blob when it
// has a compressed size, and one blob per patch; other kinds need none.
std::set<std::string> NeededBlobs(const KeptRelease& release) {
  std::set<std::string> needed{ReleaseRecordName(release.sequence)};
  for (const auto& [name, entry] : release.index.entries) {
    if (entry.kind != EntryKind::kFile) continue;
    needed.insert(VersionBlobName(entry.sha256));
    if (entry.compressedSize) needed.insert(CompressedBlobName(entry.sha256));
    for (const PatchOffer& patch : entry.patches) needed.insert(PatchBlobName(patch.fromSha256, entry.sha256));
  }
  return needed;
}

Result<DeltaResult> MakeOffers(const std::vector<DeltaFile>& files, EarlierRelease& earlier,
                               const DeltaSetting& setting, const PublishProgressFn& progress) {
  DeltaResult result;
  for (const KeptRelease& kept : earlier.releases()) {
    if (kept.sequence < setting.sequence) result.window.push_back(kept);
  }
  // The new release counts among keepReleases: 3 keeps the last 2 earlier ones, while 0 or 1
  // leaves the window empty.
  const size_t keepEarlier = static_cast<size_t>(std::max(1, setting.keepReleases) - 1);
  if (result.window.size() > keepEarlier) {
    result.window.erase(result.window.begin(), result.window.end() - static_cast<ptrdiff_t>(keepEarlier));
  }

  std::map<std::string, Content> contents;
  for (const DeltaFile& file : files) {
    // Files with equal hashes share one Content; the first supplies stagedPath and size, and every
    // name is later searched for patch sources.
    Content& content = contents[file.sha256];
    if (!content.file) content.file = &file;
    content.names.push_back(file.name);
  }
  // The newest kept entry of each content: its offers were decided when it was
  // made; and the oldest kept release that has it.
  std::map<std::string, const IndexEntry*> published;
  std::map<std::string, int64_t> firstKept;
  for (const KeptRelease& kept : result.window) {
    for (const auto& [name, entry] : kept.index.entries) {
      if (entry.kind != EntryKind::kFile) continue;
      published[entry.sha256] = &entry;
      firstKept.emplace(entry.sha256, kept.sequence);
    }
  }

  const BlobFinder blobs(setting, earlier);
  // Skips a blob already present in OUT or the earlier release, or staged in this call;
  // versionsCopied records whether LinkOrCopy ever reports a copy.
  const auto stage = [&](const std::string& blobName, const std::string& from) -> Status {
    if (blobs.Has(blobName) || result.staged.contains(blobName)) return Status::Ok();
    bool copied = false;
    if (Status linked = LinkOrCopy(from, setting.stagingRoot + blobName, &copied); !linked) return linked;
    result.versionsCopied = result.versionsCopied || copied;
    result.staged.insert(blobName);
    return Status::Ok();
  };

  std::vector<Job> jobs;
  std::map<std::string, Offers> reusedInPart;  // reused offers that new patches join
  const auto addPatch = [&](const DeltaFile& file, const std::string& source, const std::string& name) -> Status {
    const std::string scratch = setting.stagingRoot + VersionBlobName(source);
    auto version = earlier.Version(name, source, scratch);
    if (!version) return version.status();
    // An empty path is no error: this source just gets no patch.
    if (version->empty()) return Status::Ok();  // not to be had: no patch from it
    // The earlier version was written to scratch, so that version blob is staged as well.
    if (*version == scratch) result.staged.insert(VersionBlobName(source));
    jobs.push_back({&file, *version, source, PatchBlobName(source, file.sha256), file.size});
    return Status::Ok();
  };
  for (const auto& [sha256, content] : contents) {
    const DeltaFile& file = *content.file;
    // Every content's version blob is staged, whether its offers are reused or made.
    if (Status kept = stage(VersionBlobName(sha256), file.stagedPath); !kept) return kept;
    struct Source {
      std::string name;   // a name it had
      int64_t firstKept;  // the oldest kept release that had it
    };
    std::map<std::string, Source> sources;  // by hash
    // An earlier file under one of this content's names with another hash is a patch source;
    // emplace keeps the first release met as its firstKept.
    for (const KeptRelease& kept : result.window) {
      for (const std::string& name : content.names) {
        const IndexEntry* entry = kept.index.Find(name);
        if (entry && entry->kind == EntryKind::kFile && entry->sha256 != sha256) {
          sources.emplace(entry->sha256, Source{name, kept.sequence});
        }
      }
    }
    std::set<std::string> sourceHashes;
    for (const auto& [source, from] : sources) sourceHashes.insert(source);
    if (const auto prior = published.find(sha256); prior != published.end()) {
      if (auto offers = Reused(*prior->second, sourceHashes, blobs)) {
        // A version that came after this content was first made was never tried
        // (a content published again, as when a release is taken back).
        bool patching = false;
        for (const auto& [source, from] : sources) {
          const bool offered = std::any_of(offers->patches.begin(), offers->patches.end(),
                                           [&](const PatchOffer& patch) { return patch.fromSha256 == source; });
          // Example: content first kept in release 5 and a source first kept in 7 gets a new
          // patch; a source kept since 4 is skipped. The at() call cannot throw, since every
          // published hash also went into firstKept.
          if (offered || from.firstKept <= firstKept.at(sha256)) continue;
          if (Status added = addPatch(file, source, from.name); !added) return added;
          patching = true;
        }
        if (patching) {
          reusedInPart[sha256] = std::move(*offers);
        } else {
          result.offers[sha256] = std::move(*offers);
          ++result.reusedCount;
        }
        continue;
      }
    }
    // Nothing reusable: the compressed frame and a patch from every source are queued.
    jobs.push_back({&file, {}, {}, CompressedBlobName(sha256), file.size});
    for (const auto& [source, from] : sources) {
      if (Status added = addPatch(file, source, from.name); !added) return added;
    }
  }

  // Made here, not by the workers at once.
  if (Status made = EnsureDirectory(setting.stagingRoot + kDeltaFolderName); !made) return made;
  RunJobs(jobs, setting.stagingRoot, setting.workers, progress);
  std::map<std::string, std::optional<uint64_t>> compressed;
  std::map<std::string, std::vector<PatchOffer>> patches;
  for (const Job& job : jobs) {
    // Any failed job fails the whole call with the blob and file names.
    if (!job.status)
      return Status::Fail("cannot make " + job.blobName + " for " + job.file->name + ": " + job.status.cause());
    if (job.sourcePath.empty()) {
      compressed[job.file->sha256] = job.madeBytes;
    } else {
      patches[job.file->sha256].push_back({job.sourceSha, job.madeBytes});
    }
  }
  // Contents reused in part join the loop with their prior compressed size, which may be none,
  // since no compress job was queued for them.
  for (const auto& [sha256, offers] : reusedInPart) compressed.emplace(sha256, offers.compressedSize);
  for (const auto& [sha256, size] : compressed) {
    const uint64_t rawSize = contents.at(sha256).file->size;
    // operator[] gives an empty list for a content without new patches.
    std::vector<PatchOffer> made = patches[sha256];
    if (const auto base = reusedInPart.find(sha256); base != reusedInPart.end()) {
      made.insert(made.end(), base->second.patches.begin(), base->second.patches.end());
    }
    Offers offers = ChooseOffers(rawSize, size, std::move(made));
    // What is not offered is not kept either.
    std::set<std::string> offered;
    if (offers.compressedSize) offered.insert(CompressedBlobName(sha256));
    for (const PatchOffer& patch : offers.patches) offered.insert(PatchBlobName(patch.fromSha256, sha256));
    // This content's made blobs that ChooseOffers kept are staged and counted; the others are
    // deleted from staging.
    for (const Job& job : jobs) {
      if (job.file->sha256 != sha256) continue;
      if (offered.contains(job.blobName)) {
        result.staged.insert(job.blobName);
        result.madeBytes += job.madeBytes;
        ++result.madeCount;
      } else {
        std::error_code ec;
        fs::remove(PathFromUtf8(setting.stagingRoot + job.blobName), ec);
      }
    }
    result.offers[sha256] = std::move(offers);
  }
  return result;
}

}  // namespace freshen
