// The desktop window's entry, started when the program has no arguments.
#pragma once

namespace flasher {

// Opens the window and runs its event loop; returns the exit status when it ends.
//
// The executable carries a weak default (window_fallback.cpp) that says the window is not
// available and returns 1. The window's library supplies the real definition; because a
// weak definition stops the linker from pulling a member out of a static archive, the
// window's entry must reach the executable as an object (an OBJECT library, target_sources,
// or $<LINK_LIBRARY:WHOLE_ARCHIVE,...>), not as a plain static-archive member.
int run_window();

}  // namespace flasher
