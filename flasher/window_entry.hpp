// The desktop window's entry, started when the program has no arguments.
#pragma once

namespace flasher {

// The message and exit status when there is no display to open the window on.
inline constexpr const char* NO_DISPLAY_MESSAGE =
    "no display: run with a package argument for the command line, or set DISPLAY";
inline constexpr int NO_DISPLAY_STATUS = 1;

// The window lives in a module of its own (WINDOW_MODULE_NAME beside the executable, or in
// the installed module directory), so that the command line never loads the toolkit. The module's entry, a C function named
// WINDOW_MODULE_ENTRY, runs the window and returns the exit status.
inline constexpr const char* WINDOW_MODULE_NAME = "quorvinflasher-window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "quorvinflasher_window_main";

// True when a display server is named (DISPLAY or WAYLAND_DISPLAY).
bool display_named();

// Loads the window module and runs the window; returns the exit status when it ends. Without
// a display, or without the module, it writes one line saying so and returns 1.
int run_window();

}  // namespace flasher
