#pragma once

// A virtual X screen (Xvfb) of a test's or a benchmark's own, for the real program on the xcb
// platform, and the X tools run on it. The screen ends when the object goes.
//
// What the server and the tools said is kept, so that a test that fails can show it: report().

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class VirtualScreen {
public:
    explicit VirtualScreen(const QString &geometry = QStringLiteral("1280x800x24"))
    {
        // "-noreset": by default the server resets each time its last client leaves, and drops a
        // connection that is being opened in that moment. The X tools a test runs again and again
        // (a search for a window, a read of a property) are short-lived clients, often the only
        // ones; the program or the window manager connecting just as one of them leaves was then
        // turned away ("could not connect to display", or a window manager ending with status 1).
        m_server.start(QStringLiteral("Xvfb"),
                       {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", geometry});
        QByteArray number;
        if (m_server.waitForStarted(10000)) {
            while (!number.contains('\n') && m_server.waitForReadyRead(20000))
                number += m_server.readAllStandardOutput();
        }
        if (number.contains('\n'))
            m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        else
            m_error = m_server.errorString() + QStringLiteral(" ") + QString::fromLocal8Bit(m_server.readAllStandardError());
    }

    ~VirtualScreen()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(10000);
        }
    }

    VirtualScreen(const VirtualScreen &) = delete;
    VirtualScreen &operator=(const VirtualScreen &) = delete;

    // ":N"; empty when the screen did not start, and then error() says why.
    QString display() const { return m_display; }
    QString error() const { return m_error; }

    // What puts a program on this screen.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment onScreen;
        onScreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        onScreen.insert(QStringLiteral("DISPLAY"), m_display);
        return onScreen;
    }

    // Runs a tool on this screen and gives its standard output; one that outlasts `timeoutMs` is
    // killed. A run that fails or writes to its standard error is kept for report().
    QString run(const QString &tool, const QStringList &arguments, int timeoutMs = 30000) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(environment());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(tool, arguments);
        const bool ended = process.waitForFinished(timeoutMs);
        if (!ended)
            process.kill();
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        const bool succeeded = ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!succeeded || !errors.isEmpty()) {
            const QString outcome = ended || process.error() == QProcess::FailedToStart
                ? howItEnded(process)
                : QStringLiteral("killed after %1 ms").arg(timeoutMs);
            note(QStringList{tool, arguments.join(QLatin1Char(' '))}.join(QLatin1Char(' ')) + QStringLiteral(": ") + outcome
                 + (errors.isEmpty() ? QString() : QStringLiteral("; ") + errors));
        }
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // The id of the first shown window that xdotool finds with `criteria` ("--pid", "--name", ...),
    // or empty. One bounded search: callers look again and again rather than with "--sync", whose
    // one search can miss a window for good when another window goes away while it walks the tree.
    QString shownWindow(const QStringList &criteria) const { return shownWindows(criteria).value(0); }

    // The ids of every shown window that one such search finds.
    QStringList shownWindows(const QStringList &criteria) const
    {
        return run(QStringLiteral("xdotool"), QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible")} + criteria, 5000)
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // How a program has ended ("ended with status N", "crashed", or why it never started); empty
    // while it runs.
    static QString howItEnded(const QProcess &process)
    {
        // A QProcess that was never asked to start reads as one that ended with status 0.
        if (process.program().isEmpty())
            return QStringLiteral("never started");
        if (process.error() == QProcess::FailedToStart)
            return process.errorString();
        if (process.state() != QProcess::NotRunning)
            return {};
        return process.exitStatus() == QProcess::NormalExit ? QStringLiteral("ended with status %1").arg(process.exitCode())
                                                            : QStringLiteral("crashed");
    }

    // What the server wrote and whether it still runs, and the tool runs that failed or wrote to
    // their standard error, in order (a run repeated in a row is one line with its count; a search
    // that finds no window yet ends with status 1).
    QString report() const
    {
        const QString ended = howItEnded(m_server);
        QString text = QStringLiteral("Xvfb %1 (%2)")
                           .arg(m_display.isEmpty() ? QStringLiteral("without a display") : m_display,
                                ended.isEmpty() ? QStringLiteral("running") : ended);
        m_serverOutput += m_server.readAllStandardError();
        text += m_serverOutput.trimmed().isEmpty() ? QStringLiteral(", wrote nothing")
                                                   : QStringLiteral(", wrote:\n") + QString::fromLocal8Bit(m_serverOutput.trimmed());
        text += QStringLiteral("\nX tools that failed or complained:");
        if (m_runs.isEmpty())
            text += QStringLiteral(" none");
        for (const Run &run : m_runs)
            text += QStringLiteral("\n  ") + run.line + (run.times > 1 ? QStringLiteral(" (%1 times)").arg(run.times) : QString());
        return text;
    }

private:
    struct Run {
        QString line;
        int times = 1;
    };

    void note(const QString &line) const
    {
        if (!m_runs.isEmpty() && m_runs.last().line == line)
            ++m_runs.last().times;
        else
            m_runs.append({line});
    }

    mutable QProcess m_server;
    QString m_display;
    QString m_error;
    mutable QByteArray m_serverOutput;
    mutable QList<Run> m_runs;
};
