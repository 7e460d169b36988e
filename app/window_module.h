#pragma once
// The window is a module of its own (freshen-window.so, built from
// app/window_main.cpp), so that freshen itself links no desktop library and a
// server or CI machine runs it without GTK or WebKitGTK installed. freshen
// loads the module only when a window is to be shown; this header is what both
// sides agree on. The module exports one C function and nothing else.

namespace freshen {

inline constexpr char kWindowModuleFileName[] = "freshen-window.so";
inline constexpr char kWindowEntryName[] = "freshen_window_main";

// Raised whenever the entry's arguments or meaning change: a module from
// another build of freshen is refused instead of misread.
inline constexpr unsigned kWindowInterfaceVersion = 1;

// What the entry returns when `interfaceVersion` is not its own.
inline constexpr int kWindowWrongInterface = -1;

// The entry: the whole windowed client on `argc`/`argv` (main's own, which the
// toolkit may rearrange), returning the process's exit status. Main thread,
// once per process, before any other thread is started.
using WindowEntry = int (*)(unsigned interfaceVersion, int argc, char** argv);

}  // namespace freshen
