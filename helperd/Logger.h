#pragma once

#include <QString>

#include <functional>

// The daemon's only log writer: "[" ISO 8601 UTC "] " message, to standard output and appended
// to the log file. No levels; lines about refused peers and settings begin "SECURITY: ".
namespace Logger {

void log(const QString &message);

// Where the file lines go; "/var/log/velquist-helper.log" unless a test points it elsewhere.
void setLogFilePath(const QString &path);

// Whether a line records a refusal or a failure: a "SECURITY: " line, or one that carries a failure
// ("Failed to ...", a tool that could not run, errors of an application). Whatever bounds a peer's
// lines, these are never left out without being counted.
bool isRecordLine(const QString &message);

// While one lives, what its thread writes is bounded, down to the lines of the command a
// connection brought: a record line is written only when `admitsRecord` says so (whoever answers
// counts what it turns down), any other line only when `ordinaryLines` is true. The count line a
// budget writes while it decides is written as it stands.
class Bounded {
public:
    Bounded(bool ordinaryLines, std::function<bool()> admitsRecord);
    ~Bounded();
    Bounded(const Bounded &) = delete;
    Bounded &operator=(const Bounded &) = delete;

    bool admits(const QString &message) const;

private:
    const bool m_ordinaryLines;
    const std::function<bool()> m_admitsRecord;
    const Bounded *const m_outer;
};

// Tests capture the message texts (without the time prefix) here; an empty function stops it.
void setCapture(std::function<void(const QString &message)> capture);

} // namespace Logger
