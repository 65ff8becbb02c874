#pragma once

#include <QString>

#include <functional>

// The daemon's only log writer: "[" ISO 8601 UTC "] " message, to standard output and appended
// to the log file. No levels; lines about refused peers and settings begin "SECURITY: ".
namespace Logger {

void log(const QString &message);

// Where the file lines go; "/var/log/velquist-helper.log" unless a test points it elsewhere.
void setLogFilePath(const QString &path);

// While one lives, the lines its thread writes are left out: those of a connection that the rate
// limit of its peer's lines leaves out, down to what the command it brought writes on that thread.
class Silenced {
public:
    Silenced();
    ~Silenced();
    Silenced(const Silenced &) = delete;
    Silenced &operator=(const Silenced &) = delete;
};

// Tests capture the message texts (without the time prefix) here; an empty function stops it.
void setCapture(std::function<void(const QString &message)> capture);

} // namespace Logger
