#pragma once

#include "platform/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <optional>

// Running the system tools the way the enforcement components read them: directly, both output
// streams on one pipe, the exit status ignored, the output judged by its text.
namespace SystemTool {

// The output, or nothing when the program could not be started; then `failure` holds the
// platform's description of why.
std::optional<QString> run(ProcessRunner &runner, const QString &path, const QStringList &arguments,
                           QString *failure = nullptr);

// As above, but a program that cannot be started is logged (logStartFailure) and yields
// "Error: <failure>" as its output.
QString runLogged(ProcessRunner &runner, const QString &path, const QStringList &arguments);

// Logs "<logPrefix>Command failed: <path> <arguments>: <failure>".
void logStartFailure(const QString &path, const QStringList &arguments, const QString &failure,
                     const QString &logPrefix = {});

// Bytes as UTF-8 text; the empty text when they are not valid UTF-8.
QString decodeOutput(const QByteArray &bytes);

// A list as log lines and issues write it: ["a", "b"], or [] when empty.
QString quotedList(const QStringList &texts);

// A text as log lines write a failure's value: in double quotes.
QString quoted(const QString &text);

} // namespace SystemTool
