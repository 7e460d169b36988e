/*
 * Runs one hashing thread, fed through a deque of pieces guarded by one mutex. Queue starts the
 * thread on first use, appends a piece and wakes the thread. Work hashes each piece with the lock
 * released and counts it in its job. WaitFor sleeps on hashed_ until enough of a job is done, and
 * the destructor sets ending_ and joins the thread.
 */
#include "services/hash_worker.h"

namespace freshen {

HashWorker::~HashWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void HashWorker::Queue(Job& job, const char* data, size_t size) {
  if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
  {
    std::lock_guard lock(mutex_);
    pieces_.push_back({&job, data, size});
    ++job.queued;
  }
  queued_.notify_one();
}

void HashWorker::WaitFor(Job& job, uint64_t pending) {
  std::unique_lock lock(mutex_);
  hashed_.wait(lock, [&] { return job.queued - job.hashed <= pending; });
}

void HashWorker::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return ending_ || !pieces_.empty(); });
    // The thread returns only once the queue is empty, so after ending_ is set, every piece
    // already queued is still hashed before the join returns.
    if (pieces_.empty()) return;
    const Piece piece = pieces_.front();
    pieces_.pop_front();
    lock.unlock();
    piece.job->hasher.Update(piece.data, piece.size);
    lock.lock();
    ++piece.job->hashed;
    hashed_.notify_all();
  }
}

}  // namespace freshen
