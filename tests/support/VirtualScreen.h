#pragma once

// A virtual X screen (Xvfb) of a test's or a benchmark's own, for the real program on the xcb
// platform, and the X tools run on it. The screen ends when the object goes.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class VirtualScreen {
public:
    explicit VirtualScreen(const QString &geometry = QStringLiteral("1280x800x24"))
    {
        m_server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", geometry});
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
    // killed.
    QString run(const QString &tool, const QStringList &arguments, int timeoutMs = 30000) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(environment());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(tool, arguments);
        if (!process.waitForFinished(timeoutMs))
            process.kill();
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

private:
    QProcess m_server;
    QString m_display;
    QString m_error;
};
