#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// Files replaced as one step: a temporary file in the same folder gets its final mode (and group)
// before it holds a byte, is written and synced, then renamed over the target. Readers see the
// old file or the new one, never a partial one, and never one that others could read meanwhile.
namespace AtomicFile {

// Returns the failure's description, or nothing on success. `group` leaves the group as created
// when not given.
std::optional<QString> write(const QString &path, const QByteArray &bytes, mode_t mode,
                             std::optional<gid_t> group = std::nullopt);

// Creates a folder with any missing parents; the failure's description, or nothing.
std::optional<QString> makeFolder(const QString &path);

// Removes the temporaries that writes of `path` left behind when their process died half way
// (`path` followed by "." and six letters or digits, regular files only). Run it before any write
// of `path` has begun; returns the paths removed.
QStringList removeStaleTemporaries(const QString &path);

} // namespace AtomicFile
