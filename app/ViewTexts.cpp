/*
 * Turns flags, state names, dates and base URLs into the words and values the screens show. The
 * functions keep nothing between calls, so the same arguments give the same answer, apart from the
 * time zone and locale behind a time of day. Choices are ladders of early returns, where the order
 * of the tests decides which of several true conditions wins. Only the test page takes several
 * steps: two local helpers clean the base before it is parsed and checked.
 */
#include "app/ViewTexts.h"

#include <cmath>

namespace ViewTexts {

bool isActuallyProtected(bool isDoHValid, bool isDNSExtensionEnabled, bool isFullyProtected)
{
    return isDoHValid || isDNSExtensionEnabled || isFullyProtected;
}

QString dnsStatusValue(bool isDoHValid, bool isHelperRunning, bool isFullyProtected)
{
    // A valid DNS verification wins even when the helper is not running. The same ladder stands in
    // setupState, so change both together or the two cards will disagree.
    if (isDoHValid)
        return QStringLiteral("Active");
    if (isHelperRunning && isFullyProtected)
        return QStringLiteral("Connecting...");
    if (isHelperRunning)
        return QStringLiteral("Disconnected");
    return QStringLiteral("Needs Setup");
}

QString systemDNSStatusValue(bool isDNSExtensionEnabled, bool isDNSExtensionConfigured)
{
    if (isDNSExtensionEnabled)
        return QStringLiteral("Active");
    if (isDNSExtensionConfigured)
        return QStringLiteral("Needs Approval");
    return QStringLiteral("Not Configured");
}

Headline protectionHeadline(bool isProtected, bool isConnectedToServer)
{
    if (isProtected)
        return {QStringLiteral("Protection Active"), QStringLiteral("Your internet activity is filtered by Velquist")};
    if (isConnectedToServer)
        return {QStringLiteral("Protection Needed"),
                QStringLiteral("Turn on internet protection below to secure this device")};
    return {QStringLiteral("Connecting..."), QStringLiteral("Establishing connection to Velquist server")};
}

SetupState setupState(bool isDoHValid, bool isHelperRunning, bool isFullyProtected)
{
    if (isDoHValid)
        return SetupState::Active;
    if (isHelperRunning && isFullyProtected)
        return SetupState::Connecting;
    if (isHelperRunning)
        return SetupState::Disconnected;
    return SetupState::Required;
}

QString upgradeStatusText(const QString &upgradeState)
{
    if (upgradeState == QLatin1String("pending"))
        return QStringLiteral("Finishing setup\u2026");
    if (upgradeState == QLatin1String("upgraded"))
        return QStringLiteral("Protection is up to date");
    // Any other state, the empty text included, ends here.
    return QStringLiteral("Update available");
}

QString upgradeStatusIcon(const QString &upgradeState)
{
    if (upgradeState == QLatin1String("upgraded"))
        return QStringLiteral("checkmark.seal.fill");
    if (upgradeState == QLatin1String("pending"))
        return QStringLiteral("arrow.triangle.2.circlepath");
    return QStringLiteral("arrow.up.circle");
}

QString timeAgoString(const QDateTime &date, const QDateTime &now, const QLocale &locale)
{
    // A date in the future gives a negative count and so reads as "Just now".
    const qint64 seconds = date.msecsTo(now) / 1000; // truncated toward zero
    if (seconds < 60)
        return QStringLiteral("Just now");
    if (seconds < 3600) {
        const qint64 minutes = seconds / 60;
        // The plural starts where the whole minutes reach 2: 119 s gives "1 minute ago", 120 s
        // gives "2 minutes ago".
        return QString::number(minutes) + QStringLiteral(" minute") + (seconds >= 120 ? QStringLiteral("s") : QString())
               + QStringLiteral(" ago");
    }
    return locale.toString(date.toLocalTime().time(), QLocale::ShortFormat);
}

namespace {

QString trimSpacesAndTabs(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

void dropTrailingSlashes(QString &text)
{
    while (text.endsWith(u'/'))
        text.chop(1);
}

} // namespace

std::optional<QUrl> checkURL(const QString &dohBaseUrl, const QString &apiBaseUrl)
{
    QString base = trimSpacesAndTabs(dohBaseUrl);
    // The API base steps in only for a blank DNS base; one that is filled in but unusable gives no
    // page.
    if (base.isEmpty())
        base = trimSpacesAndTabs(apiBaseUrl);
    if (base.isEmpty())
        return std::nullopt;
    // Slashes go first so that a base ending in "/api/v1/" still matches the 7-character suffix;
    // the second pass removes those that stood before the suffix, so "/check" never follows a
    // double slash.
    dropTrailingSlashes(base);
    if (base.endsWith(QLatin1String("/api/v1")))
        base.chop(7);
    dropTrailingSlashes(base);
    const QUrl url(base + QStringLiteral("/check"), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

Countdown countdown(double remaining)
{
    if (remaining <= 0)
        return {QStringLiteral("Expired"), true};
    // Cutting the fraction makes 125.7 read "2:05" and 0.5 read "0:00", not yet "Expired". Minutes
    // are not folded into hours: 3600 gives "60:00".
    const long long whole = static_cast<long long>(std::trunc(remaining));
    return {QString::asprintf("%lld:%02lld", whole / 60, whole % 60), remaining < 60};
}

QString shortDeviceID(const QString &deviceID)
{
    // A shorter id is kept whole and still gets the dots.
    return deviceID.left(8) + QStringLiteral("...");
}

} // namespace ViewTexts
