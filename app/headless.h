#pragma once
// `freshen --headless`: one whole update run without a window, then, with
// --launch, the program in freshen's place; `freshen --check`: what a run would
// fetch, changing nothing. Exit statuses: README.md's table (ui/run_end.h).

#include "app/client_options.h"

namespace freshen {

// `options` come from ParseClientOptions, without an error, for the headless front end.
int RunHeadless(const ClientOptions& options);

}  // namespace freshen
