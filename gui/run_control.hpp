// Ending a running flash or log session from the window (the stop request and the ports and
// clock that obey it live with the other platform interfaces).
#pragma once

#include "platform/run_control.hpp"

namespace gui {

using platform::RunStopped;
using platform::StoppableClock;
using platform::StoppablePort;
using platform::STOP_CHECK_INTERVAL;

// The stop request of a window's run (a class of its own: the window's headers name it
// ahead of this one).
class StopSignal : public platform::StopSignal {};

}  // namespace gui
