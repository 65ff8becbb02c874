#pragma once

// What the enforcement components' unit tests share: a configuration store in a temporary folder,
// a capture of the daemon's log lines, and an in-memory packet filter that answers pfctl runs.

#include "Fakes.h"
#include "helperd/ConfigurationManager.h"

#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include "EnforcementPrinters.h"

#include <memory>

// A configuration store of its own, holding `settings` as its DNS policy.
class TestConfiguration {
public:
    explicit TestConfiguration(const HelperDNSSettings &settings = {});
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<ConfigurationManager> store;
};

// Collects Logger's messages (without their time prefix) for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList messages() const;
    bool contains(const QString &message) const { return messages().contains(message); }
    // Messages that begin with `prefix`.
    QStringList startingWith(const QString &prefix) const;
    void clear();

private:
    mutable QMutex m_lock;
    QStringList m_messages;
};

// pfctl's answers from an in-memory state: the enabled flag and the anchor's rule listing. Loading
// the anchor copies the rule lines of the file pfctl is given. Every answer starts with pfctl's
// two warning lines, as the real tool's do.
class FakePacketFilter {
public:
    static inline const QByteArray warnings = "No ALTQ support in kernel\nALTQ related functions disabled\n";

    ProcessResult run(const QString &program, const QStringList &arguments);
    FakeProcessRunner::Handler handler();

    QMutex lock;
    bool enabled = false;
    QString rules;
    QByteArray loadReply; // extra output of an anchor load, e.g. a syntax error
};
