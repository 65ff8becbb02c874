#include "core/AppState.h"

void AppState::handleUpgradeOffer(const UpgradeOffer &) {}

void AppState::markUpgraded() {}
