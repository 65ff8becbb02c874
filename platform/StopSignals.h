#pragma once

#include <functional>

// SIGTERM and SIGINT, which a desktop session sends its programs when it ends, reach the main loop
// instead of ending the process on the spot, so that the application's orderly stop runs.
namespace StopSignals {

// Runs `stop` on the main loop for every SIGTERM or SIGINT from now on; needs the application
// object. False when they cannot be watched: they then keep their default action.
bool watch(std::function<void()> stop);

} // namespace StopSignals
