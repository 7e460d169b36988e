#pragma once
// A result without a value: success, or a failure with its cause as text fit for
// the log and, shortened, for the person waiting.

#include <string>
#include <utility>

namespace freshen {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  static Status Fail(std::string cause) { return Status(std::move(cause)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const std::string& cause() const { return cause_; }

 private:
  Status() = default;
  explicit Status(std::string cause) : failed_(true), cause_(std::move(cause)) {}

  bool failed_ = false;
  std::string cause_;
};

}  // namespace freshen
