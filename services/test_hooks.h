#pragma once
// Named points where tests can stop a real client process from outside, so
// that "what if it dies here" and "what if a second run starts now" are asked
// of the real program, not of timing:
//   FRESHEN_TEST_KILL_AT=<point>   the process kills itself (SIGKILL) there;
//   FRESHEN_TEST_PAUSE_AT=<point>  it writes FRESHEN_TEST_PAUSE_DIR/paused, then
//                                  waits (at most a minute) for FRESHEN_TEST_PAUSE_DIR/go.
// Without these variables a point costs one getenv.

namespace freshen {

void TestHookPoint(const char* point);

}  // namespace freshen
