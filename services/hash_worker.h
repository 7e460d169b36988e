#pragma once
// A thread that hashes bytes for the thread that receives them, so that
// checking a download costs it no time: the receiving thread only copies and
// writes. One worker serves the sinks of one Downloader, one after another.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "services/sha256.h"

namespace freshen {

class HashWorker {
 public:
  // One hash fed through the worker. Its bytes are hashed in the order they
  // were queued; `hasher` belongs to the worker while anything is queued.
  struct Job {
    Sha256 hasher;
    uint64_t queued = 0;  // pieces handed over
    uint64_t hashed = 0;  // pieces done, guarded by the worker's lock
  };

  HashWorker() = default;
  ~HashWorker();  // finishes what is queued, then ends the thread
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Queues `size` bytes at `data`, which must stay as they are until
  // WaitFor(job, ...) says that piece is done. The thread starts with the first
  // piece: a run that fetches only small documents never makes it. Called from
  // one thread only.
  void Queue(Job& job, const char* data, size_t size);
  // Waits until no more than `pending` of the job's pieces are still queued.
  void WaitFor(Job& job, uint64_t pending);

 private:
  struct Piece {
    Job* job;
    const char* data;
    size_t size;
  };
  void Work();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable hashed_;
  std::deque<Piece> pieces_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace freshen
