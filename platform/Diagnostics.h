#pragma once

#include <QString>

#include <functional>

// The program's one writer of diagnostic lines: standard output by default, a capture in tests.
namespace Diagnostics {

void line(const QString &text);

// Replaces where lines go; an empty sink restores standard output. Returns the previous sink.
using Sink = std::function<void(const QString &)>;
Sink setSink(Sink sink);

// A device id as lines name it: its first 8 characters followed by "...".
QString shortId(const QString &deviceId);

// An endpoint as lines name it: scheme and host only, since its path carries the DNS token.
QString endpointForLog(const QString &endpoint);

} // namespace Diagnostics
