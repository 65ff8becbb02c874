#pragma once

// The machine's name as the user knows it.

#include <QString>

namespace HostName {

// The pretty host name from the desktop's host-name service when it has one, else the host name;
// empty when the system gives none.
QString localizedName();

} // namespace HostName
