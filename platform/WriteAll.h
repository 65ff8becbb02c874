#pragma once

#include <QByteArray>

// Writes all of `bytes` to `fd`: one call when the descriptor takes it whole (so lines of several
// threads never interleave), further calls for what a pipe took only in part, again after a signal.
// False when a write failed (the reader went away, the disk is full).
bool writeAll(int fd, const QByteArray &bytes);
