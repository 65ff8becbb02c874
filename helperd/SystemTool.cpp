/*
 * Runs an external tool through a ProcessRunner and returns its output as text, with helpers that
 * log a failed start and put texts in quotes. A tool that started counts as a success here,
 * whatever its exit status.
 */
#include "SystemTool.h"

#include "Logger.h"

#include <QStringDecoder>

namespace SystemTool {

std::optional<QString> run(ProcessRunner &runner, const QString &path, const QStringList &arguments, QString *failure)
{
    const ProcessResult result = runner.run(path, arguments);
    if (!result.started) {
        if (failure)
            *failure = result.startError;
        return std::nullopt;
    }
    return decodeOutput(result.output);
}

QString runLogged(ProcessRunner &runner, const QString &path, const QStringList &arguments)
{
    QString failure;
    if (std::optional<QString> output = run(runner, path, arguments, &failure))
        return *output;
    logStartFailure(path, arguments, failure);
    return QStringLiteral("Error: ") + failure;
}

void logStartFailure(const QString &path, const QStringList &arguments, const QString &failure, const QString &logPrefix)
{
    Logger::log(logPrefix + QStringLiteral("Command failed: ") + path + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
                + QStringLiteral(": ") + failure);
}

QString decodeOutput(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion happens in this assignment, so hasError() must come after it. Stateless makes
    // a character cut off at the end an error, and one bad byte empties the whole text.
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The texts a and b give ["a", "b"], and an empty list gives [].
QString quotedList(const QStringList &texts)
{
    QStringList parts;
    for (const QString &text : texts)
        parts << quoted(text);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace SystemTool
