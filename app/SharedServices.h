#pragma once

// The production composition: the one shared instance of each long-lived service, wired together.
// The program and the whole-story test both start from here, so what the test runs is what ships.

#include "app/AppDelegate.h"

namespace SharedServices {

// Wires the calls that earlier services make into later ones. False, with a line naming what is
// missing, when the production wiring is incomplete: a missing forward would silently do nothing.
bool wire();

// The scene's services: the shared instances.
AppServices appServices();

} // namespace SharedServices
