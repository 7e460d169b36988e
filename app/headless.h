#pragma once
// `freshen --headless`: one whole update run without a window.
// Exit status: 0 when the installation is up to date and verified, 1 when the
// update failed (the installation is as it was), 2 for usage or settings errors.

namespace freshen {

int RunHeadless(int argc, char** argv);

}  // namespace freshen
