/*
 * A mutex guards two flags and a condition variable: Begin marks a notice pending unless the gate
 * is closed, and Wait blocks until Answered clears it or Close sets closed, which then stays set.
 */
#include "ui/notice_gate.h"

namespace freshen {

bool NoticeGate::Begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  pending_ = true;
  return true;
}

void NoticeGate::Wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_ || closed_; });
}

void NoticeGate::Answered() {
  std::lock_guard lock(mutex_);
  pending_ = false;
  changed_.notify_all();
}

void NoticeGate::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool NoticeGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace freshen
