#pragma once

#include <functional>

// SIGTERM, SIGHUP and SIGINT reach the main loop instead of ending the process on the spot, so that
// the application's orderly stop runs: a session that ends sends its programs SIGTERM with SIGHUP
// right behind it, a closed terminal SIGHUP alone. SIGHUP and SIGINT that the program was started
// with ignored ("nohup", a script's background job) stay ignored, as in any Unix program.
namespace StopSignals {

// From the first line of main: a stop signal that comes while the program is still being made is
// kept for watch() instead of ending the process. False when they cannot all be held: then none
// is, and they are as they were until watch() tries again.
bool hold();

// Runs `stop` on the main loop for the stop signals from now on (once for those that come
// together), and at once when one has been held since hold(); needs the application object.
// False when they cannot be watched: they then keep the action they had.
bool watch(std::function<void()> stop);

} // namespace StopSignals
