#pragma once
// A value or the Status that says why there is none. Every operation that can
// fail and has something to give back returns one; nothing reports through an
// out-parameter or a "last error" kept beside it.

#include <cassert>
#include <utility>
#include <variant>

#include "services/status.h"

namespace freshen {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: a value converts implicitly
  // A failed Status only: a Result never holds an "ok" without a value.
  Result(Status failure) : state_(std::move(failure)) {  // NOLINT
    assert(!std::get<Status>(state_).ok());
  }

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Ok when there is a value, else the failure.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(state_); }
  // Empty when there is a value.
  const std::string& cause() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<Status>(state_).cause();
  }

 private:
  std::variant<T, Status> state_;
};

}  // namespace freshen
