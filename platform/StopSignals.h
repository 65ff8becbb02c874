#pragma once

#include <functional>

// SIGTERM and SIGINT, which a desktop session sends its programs when it ends, reach the main loop
// instead of ending the process on the spot, so that the application's orderly stop runs.
namespace StopSignals {

// From the first line of main: a SIGTERM or SIGINT that comes while the program is still being
// made is kept for watch() instead of ending the process. False when they cannot be held: they
// then keep their default action until watch().
bool hold();

// Runs `stop` on the main loop for every SIGTERM or SIGINT from now on, and at once when one has
// been held since hold(); needs the application object. False when they cannot be watched: they
// then keep their default action.
bool watch(std::function<void()> stop);

} // namespace StopSignals
