#pragma once
// The contract between the client and its HTML page: the script functions the
// client calls, the marked URLs the page navigates to, and the fixed texts of
// the page window. docs/ui.md describes them for page authors.

namespace freshen {

// Script functions the page may define (a missing one is skipped silently).
inline constexpr char kProgressScriptFunction[] = "progress";        // (percent as text)
inline constexpr char kFileScriptFunction[] = "currentFile";         // (local path)
inline constexpr char kFinishedScriptFunction[] = "updateFinished";  // ()
inline constexpr char kSignalScriptFunction[] = "signal";            // ()
inline constexpr char kFailedScriptFunction[] = "updateFailed";      // (short reason, end word: ui/run_end.h)
inline constexpr char kStartFailedScriptFunction[] = "startFailed";  // (reason)
// The whole update's bytes: done, expected ("0": not known), bytes a second
// ("0": not known yet), seconds left ("": not known).
inline constexpr char kOverallScriptFunction[] = "overallProgress";
inline constexpr char kReleaseScriptFunction[] = "release";              // (the release being installed)
inline constexpr char kPageNotLoadedScriptFunction[] = "pageNotLoaded";  // (page URL, reason)
inline constexpr char kProgressFormat[] = "%d";

// Markers: a navigation whose URL contains one (case-sensitive, anywhere)
// commands the client. Checked in this order; the first match wins.
inline constexpr char kHandOverMarker[] = "freshen:start";
inline constexpr char kVerifyMarker[] = "freshen:verify";
inline constexpr char kCloseMarker[] = "freshen:close";
inline constexpr char kMinimizeMarker[] = "freshen:minimize";
// A new-window URL containing it opens in a window of the client's own browser.
inline constexpr char kInPlaceMarker[] = "#in-client";

// Hand-over: the target's command line is the (percent-decoded) text after the
// first kHandOverArgsMarker; a finish packet's text replaces the value behind
// kHandOverPatchKey (up to kValueTerminator).
inline constexpr char kHandOverArgsMarker[] = "?args=";
inline constexpr char kHandOverPatchKey[] = "--ticket=";

// Shared with the launch parameters: one character that ends a value.
inline constexpr char kValueTerminator = ';';

// Page window texts.
inline constexpr char kWindowTitle[] = "freshen";  // while the page has no title of its own
inline constexpr char kCreateFailedText[] = "Error";
inline constexpr char kNotFinishedText[] = "Please wait";
inline constexpr char kPageHiddenText[] = "freshen is hidden";
inline constexpr char kNoChannelText[] = "No finish channel open.";

// Page window timers.
inline constexpr int kFinishPollTimer = 1;
inline constexpr int kHoverTimer = 3;
inline constexpr int kFinishTimer = 4;
inline constexpr int kFinishPollPeriodMs = 1000;
inline constexpr int kHoverPeriodMs = 200;

}  // namespace freshen
