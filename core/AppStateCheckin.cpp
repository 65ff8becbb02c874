#include "core/AppState.h"

void AppState::performCheckin() {}

void AppState::updateFromCheckin(const std::optional<QString> &, const std::optional<QString> &, bool) {}
