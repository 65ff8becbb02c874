#pragma once

// The whole system in one process, as a family meets it: the fake family service over HTTPS (its
// public host mapped in the namespace's /etc/hosts), the real daemon binary over the simulated
// system tools, our own notification server on the private session bus, and the application's
// production composition offscreen. Needs root inside sim/run-in-sim and a session bus with a
// Secret Service (tests/support/with-secret-service). The shared services exist once per process,
// so a process holds one story: the acceptance test and the latency benchmark both build on this.

#include "DaemonProcess.h"
#include "HelperSocketClient.h"
#include "devservice/DevService.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

class VelquistChildMacApp;

class Story {
public:
    static inline const QString serviceHost = QStringLiteral("family.dns.velquist.example");

    Story();
    ~Story();
    Story(const Story &) = delete;
    Story &operator=(const Story &) = delete;

    // Empty when this process can hold a story; else why not (the caller skips).
    static QString unavailableReason();

    // The user's folders in temporary ones and the world around the application: service, daemon,
    // notification server, the application's settings pointing at the service. False with a reason
    // in `failure()`. Call before anything makes a shared service.
    bool setUp();
    // The production composition over the shared services, launched: the program's start without
    // its single-instance claim and event loop (the caller's loop runs it).
    void launchApplication();
    VelquistChildMacApp &application() { return *m_app; }

    // Waits with the event loop running until `condition` holds (generous bound by default).
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 60000);

    // The daemon's status over its socket reads protected, with DNS and firewall enforced.
    static bool daemonProtects();

    // Calls the notification server recorded with this method, oldest first.
    QList<QJsonObject> notificationCalls(const QString &method) const;
    // A call on the notification server's control interface (InvokeAction, Close).
    bool controlNotifications(const QString &method, const QVariantList &arguments) const;

    // The single enrollment waiting at the service; empty when none or several.
    QString pendingDeviceId() const;
    // Requests the service received on this path (below the API prefix, e.g. "/device/checkin").
    std::vector<devservice::RecordedRequest> requestsTo(const QByteArray &apiPath) const;

    QString failure() const { return m_failure; }
    QString diagnostics() const;

    devservice::DevService service;
    DaemonProcess daemon;

private:
    bool fail(const QString &why);

    QTemporaryDir m_home;
    QProcess m_notificationServer;
    std::unique_ptr<VelquistChildMacApp> m_app;
    QString m_failure;
};
