#pragma once
// The text work of the hand-over, apart from the window.

#include <string>

namespace freshen {

// `command` with the value behind kHandOverPatchKey (up to kValueTerminator)
// replaced by `text` wherever that value occurs. Unchanged when `text` is
// empty, the key is missing, or the value is empty or unterminated.
std::string PatchCommand(const std::string& command, const std::string& text);

// The target's command line: the text after the first kHandOverArgsMarker,
// percent-decoded (browsers hand URLs over encoded); empty without the marker.
std::string HandOverArguments(const std::string& command);

}  // namespace freshen
