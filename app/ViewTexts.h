#pragma once

// The texts and states the screens compute from the published state, as plain functions so that
// each rule is one place and can be checked case by case.

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace ViewTexts {
Q_NAMESPACE

// The protection card's verdict: the DNS verification, else the system setting, else the daemon.
bool isActuallyProtected(bool isDoHValid, bool isDNSExtensionEnabled, bool isFullyProtected);

// Value of the "Internet Protection" card.
QString dnsStatusValue(bool isDoHValid, bool isHelperRunning, bool isFullyProtected);

// Value of the "System DNS Protection" card.
QString systemDNSStatusValue(bool isDNSExtensionEnabled, bool isDNSExtensionConfigured);

struct Headline {
    QString title;
    QString subtitle;
};
// Title and subtitle of the protection status card.
Headline protectionHeadline(bool isProtected, bool isConnectedToServer);

// The protection setup section's card: A active, B connecting, C disconnected, D required.
enum class SetupState { Active, Connecting, Disconnected, Required };
Q_ENUM_NS(SetupState)
SetupState setupState(bool isDoHValid, bool isHelperRunning, bool isFullyProtected);

QString upgradeStatusText(const QString &upgradeState);
QString upgradeStatusIcon(const QString &upgradeState);

// "Just now", "N minute(s) ago", else the time of day in the locale's short format.
QString timeAgoString(const QDateTime &date, const QDateTime &now, const QLocale &locale = QLocale());

// The service's protection test page, from the DNS base URL or else the API base URL. Only an
// https page is offered: it is handed to whatever opens that scheme on the desktop.
std::optional<QUrl> checkURL(const QString &dohBaseUrl, const QString &apiBaseUrl);

struct Countdown {
    QString text;
    bool isExpiringSoon;
};
// The enrollment code's countdown for `remaining` seconds (negative once expired).
Countdown countdown(double remaining);

// A device id as the settings sheet shows it: its first 8 characters and "...".
QString shortDeviceID(const QString &deviceID);

} // namespace ViewTexts
