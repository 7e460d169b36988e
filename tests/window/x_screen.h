#pragma once
// The screen as a person sees it, read through Xlib: where top-level windows
// are, which one the pointer is over (input shapes count), the colour of
// screen pixels (what a compositor, when one runs, has composed), and a plain
// "desktop" of one colour behind everything. Kept apart from the tests because
// Xlib's macros (Status, Window) collide with freshen's names.

#include <cstdint>
#include <optional>
#include <string>

namespace freshen::testing {

struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int depth = 0;  // 32: an RGBA visual
};

// The viewable top-level window titled `title` on $DISPLAY.
std::optional<ScreenBox> TopLevelFrame(const std::string& title);
// The screen's size.
ScreenBox ScreenSize();
// 0xRRGGBB of the screen pixel at (x, y).
uint32_t ScreenPixel(int x, int y);
// Saves the screen's rectangle `box` as a PNG. False when it cannot.
bool SaveScreen(const ScreenBox& box, const std::string& pngPath);
// Moves the pointer to (x, y) and gives the title of the top-level window that
// takes input there ("" when none has a title).
std::string TitleUnderPointer(int x, int y);
// Whether a compositing manager owns the screen.
bool CompositorRunning();

// A window of one colour over the whole screen, below every other: what shows
// where the client is see-through. Its title is kDesktopTitle.
class Desktop {
 public:
  static constexpr char kTitle[] = "desktop";
  explicit Desktop(uint32_t rgb);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

 private:
  void* display_;
  unsigned long window_;
};

}  // namespace freshen::testing
