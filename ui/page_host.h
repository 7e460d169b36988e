#pragma once
// What the page window needs from the window that holds it.

namespace freshen {

class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual bool IsUpdateFinished() const = 0;
  // Only ever goes from false to true.
  virtual void SetUpdateFinished() = 0;
};

}  // namespace freshen
