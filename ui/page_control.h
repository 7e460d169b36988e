#pragma once
// What the parts of the page window (navigation commands, command packets, the
// hand-over) may ask of the page window as a whole. UI thread only.

#include "platform/platform.h"

namespace freshen {

class PageControl {
 public:
  virtual ~PageControl() = default;
  // The platform window; null before it is made or when it could not be.
  virtual platform::Window* window() = 0;
  // Ends the client: the run is stopped and handed back, the timers go quiet
  // and a quit is posted. Harmless when repeated.
  virtual void Close() = 0;
};

}  // namespace freshen
