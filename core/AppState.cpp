/*
 * Keeps the application's view of this device's enrollment: one stored record, the values
 * published from it, and the services that must follow it. At construction the record is read from
 * the user defaults and spread over the published values. Saving writes to disk first and
 * publishes only after the write succeeded; clearing empties the published values even when the
 * record could not be removed. The setters generated near the end are the path by which the code
 * here changes a published value, and the QVariant functions after them convert optionals and
 * records for QML.
 */
#include "core/AppState.h"

#include "core/DemoTrust.h"
#include "core/KeychainService.h"
#include "core/NetworkService.h"
#include "platform/Diagnostics.h"
#include "platform/Published.h"
#include "platform/Timers.h"
#include "platform/UserDefaults.h"
#include "shared/LogText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// An empty optional becomes an invalid QVariant, which QML reads as undefined, so a view can tell
// "no value" from an empty text.
template <typename T>
QVariant variantOf(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

// A record as QML sees it: its JSON object.
template <typename Record>
QVariant recordVariant(const std::optional<Record> &record)
{
    if (!record)
        return {};
    // The map's keys are therefore the names used in the record's JSON, such as doh_token, and not
    // the C++ member names.
    return QJsonDocument::fromJson(record->toJson()).object().toVariantMap();
}

// The way back from QML: undefined and null both give nullopt, while "" stays a present, empty
// text.
std::optional<QString> optionalText(const QVariant &value)
{
    return value.isValid() && !value.isNull() ? std::optional(value.toString()) : std::nullopt;
}

// The host of a text that reads as a URL with a host.
std::optional<QString> hostOf(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url.host();
}

} // namespace

AppState::AppState(NetworkService &network, KeychainService &keychain, UserDefaults &defaults, TimerFactory &timers,
                   Clock &clock, AppStateForwards forwards, QObject *parent)
    : QObject(parent)
    , m_networkService(network)
    , m_userDefaults(defaults)
    , m_keychain(keychain)
    , m_timers(timers)
    , m_clock(clock)
    , m_forwards(forwards.completed())
{
    // Needs the network service and the defaults bound above. Nobody can be connected to this
    // object yet, so later readers take the loaded values from the getters and not from a signal.
    loadStoredDeviceInfo();
}

AppState::~AppState() = default;

AppState &AppState::shared()
{
    // Lives until the process ends; never destroyed while timers or replies may still reach it.
    static AppState *instance = [] {
        // Before the first request, so that the demo's CA is trusted from then on.
        DemoTrust::apply(UserDefaults::standard());
        // Runs inside the initialisation of a function-local static: nothing the constructor
        // reaches may call shared(), because re-entering that initialisation is undefined
        // behaviour.
        return new AppState(NetworkService::shared(), KeychainService::shared(), UserDefaults::standard(),
                            TimerFactory::production(), Clock::system());
    }();
    return *instance;
}

void AppState::setForwards(const AppStateForwards &forwards)
{
    // Completed again, as in the constructor, because clearEnrollment() uses the notice feed and
    // the notifications without a null check.
    m_forwards = forwards.completed();
}

void AppState::loadStoredDeviceInfo()
{
    const std::optional<QByteArray> stored = m_userDefaults.data(deviceInfoKey);
    // No record is the ordinary state of a device not enrolled yet: the members keep their initial
    // values and nothing is logged.
    if (!stored)
        return;
    JsonRecord::CodingError error;
    const std::optional<StoredDeviceInfo> info = StoredDeviceInfo::fromJson(*stored, &error);
    if (!info) {
        // The value stays stored: the next save replaces it.
        log(QStringLiteral("Failed to load stored device info: ") + LogText::peer(error.fullDescription));
        return;
    }
    setDeviceInfo(info);
    setDeviceID(info->deviceId);
    // A missing field and an empty one look alike from here on: both are published as an empty
    // text.
    setDohEndpoint(info->dohEndpoint.value_or(QString()));
    setDohBaseUrl(info->dohBaseUrl.value_or(QString()));
    setApiBaseUrl(info->apiBaseUrl.value_or(QString()));
    setUpgradeState(info->effectiveUpgradeState());
    setIsEnrolled(true);
    // Without a base URL in the record, the network service keeps the one it already uses.
    if (info->apiBaseUrl && !info->apiBaseUrl->isEmpty())
        m_networkService.setAPIBaseURL(*info->apiBaseUrl);
    log(QStringLiteral("Loaded stored device: ") + Diagnostics::shortId(info->deviceId));
}

// Publishes only the record and the enrolled flag; the device ID, the endpoints and the upgrade
// state have setters of their own, which the caller must use. A failed write is only logged, so
// the caller gets no result to check.
void AppState::saveDeviceInfo(const StoredDeviceInfo &info)
{
    // A record that did not reach the disk changes nothing: the next start would not find it.
    if (const UserDefaults::Write write = m_userDefaults.set(deviceInfoKey, info.toJson()); !write.ok()) {
        log(QStringLiteral("Failed to save device info: ") + write.error());
        return;
    }
    setDeviceInfo(info);
    setIsEnrolled(true);
    log(QStringLiteral("Saved device info: ") + Diagnostics::shortId(info.deviceId));
}

// The change is made on a copy, so if the write fails the record in memory still equals the one on
// disk. Does nothing when there is no record.
void AppState::saveChangedCopy(const std::function<void(StoredDeviceInfo &)> &change)
{
    if (!m_deviceInfo)
        return;
    StoredDeviceInfo copy = *m_deviceInfo;
    change(copy);
    saveDeviceInfo(copy);
}

void AppState::clearEnrollment()
{
    // A record left on disk makes the next start enrolled again; it must then find its secret.
    const UserDefaults::Write removal = m_userDefaults.remove(deviceInfoKey);
    if (!removal.ok())
        log(removal.failureText() + QStringLiteral("; the device secret is kept"));
    m_networkService.clearAPIBaseURL();
    // Deleted only once the record is gone. If the removal fails, this run still shows the device
    // as not enrolled, but the next start loads the record again and needs the secret to go with
    // it.
    if (removal.ok())
        m_keychain.deleteSecret();
    m_forwards.noticeFeed->reset();
    m_forwards.notifications->removeAllNotifications();

    setDeviceInfo(std::nullopt);
    setDeviceID(QString());
    setIsEnrolled(false);
    setDeviceStatus(std::nullopt);
    setDohEndpoint(QString());
    setDohBaseUrl(QString());
    setApiBaseUrl(QString());
    // The value for a device without a record; loading one replaces it with the record's effective
    // state.
    setUpgradeState(QStringLiteral("legacy"));
    setIsConnectedToServer(false);
    setLastCheckinTime(std::nullopt);
    setIsDoHValid(false);
    setDohConfigWarning(QString());
    setEnrollmentCode(std::nullopt);
    setEnrollmentExpiresAt(std::nullopt);

    // Both stop whether or not the removal succeeded, since the device ID they would work for has
    // just been emptied.
    stopHeartbeat();
    stopEnrollmentPolling();
    if (removal.ok())
        log(QStringLiteral("Enrollment cleared"));
}

QString AppState::getDNSServerAddress() const
{
    for (const QString &candidate : {m_dohEndpoint, m_dohBaseUrl, m_networkService.getAPIBaseURL()}) {
        if (const std::optional<QString> host = hostOf(candidate))
            return *host;
    }
    return QStringLiteral("Not configured");
}

// The arguments are class, setter, member, signal and parameter type; a signal paired with the
// wrong member would leave that member's views stale.
VELQUIST_PUBLISHED_SETTER(AppState, setIsEnrolled, m_isEnrolled, isEnrolledChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setDeviceInfo, m_deviceInfo, deviceInfoChanged,
                          const std::optional<StoredDeviceInfo> &)
VELQUIST_PUBLISHED_SETTER(AppState, setDeviceStatus, m_deviceStatus, deviceStatusChanged,
                          const std::optional<DeviceStatus> &)
VELQUIST_PUBLISHED_SETTER(AppState, setIsLoading, m_isLoading, isLoadingChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setErrorMessage, m_errorMessage, errorMessageChanged,
                          const std::optional<QString> &)
VELQUIST_PUBLISHED_SETTER(AppState, setDohEndpoint, m_dohEndpoint, dohEndpointChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(AppState, setDohBaseUrl, m_dohBaseUrl, dohBaseUrlChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(AppState, setApiBaseUrl, m_apiBaseUrl, apiBaseUrlChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(AppState, setIsConnectedToServer, m_isConnectedToServer, isConnectedToServerChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setLastCheckinTime, m_lastCheckinTime, lastCheckinTimeChanged,
                          const std::optional<QDateTime> &)
VELQUIST_PUBLISHED_SETTER(AppState, setIsDoHValid, m_isDoHValid, isDoHValidChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setDohVerificationMessage, m_dohVerificationMessage, dohVerificationMessageChanged,
                          const std::optional<QString> &)
VELQUIST_PUBLISHED_SETTER(AppState, setDohConfigWarning, m_dohConfigWarning, dohConfigWarningChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(AppState, setIsDNSSettingsActive, m_isDNSSettingsActive, isDNSSettingsActiveChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setUpgradeState, m_upgradeState, upgradeStateChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(AppState, setEnrollmentCode, m_enrollmentCode, enrollmentCodeChanged,
                          const std::optional<QString> &)
VELQUIST_PUBLISHED_SETTER(AppState, setEnrollmentExpiresAt, m_enrollmentExpiresAt, enrollmentExpiresAtChanged,
                          const std::optional<QDateTime> &)
VELQUIST_PUBLISHED_SETTER(AppState, setIsPollingEnrollment, m_isPollingEnrollment, isPollingEnrollmentChanged, bool)
VELQUIST_PUBLISHED_SETTER(AppState, setDeviceID, m_deviceID, deviceIDChanged, const QString &)

QVariant AppState::deviceInfoValue() const
{
    // The DNS token stays out of the views: nothing there needs it.
    QVariantMap record = recordVariant(m_deviceInfo).toMap();
    // Removed from the map only; the record in memory keeps its token.
    record.remove(QStringLiteral("doh_token"));
    // Without a record the result is an invalid QVariant, not an empty map, which QML would take
    // as true.
    return m_deviceInfo ? QVariant(record) : QVariant();
}

QVariant AppState::deviceStatusValue() const
{
    return recordVariant(m_deviceStatus);
}

QVariant AppState::errorMessageValue() const
{
    return variantOf(m_errorMessage);
}

QVariant AppState::lastCheckinTimeValue() const
{
    return variantOf(m_lastCheckinTime);
}

QVariant AppState::dohVerificationMessageValue() const
{
    return variantOf(m_dohVerificationMessage);
}

QVariant AppState::enrollmentCodeValue() const
{
    return variantOf(m_enrollmentCode);
}

QVariant AppState::enrollmentExpiresAtValue() const
{
    return variantOf(m_enrollmentExpiresAt);
}

void AppState::setErrorMessageValue(const QVariant &value)
{
    setErrorMessage(optionalText(value));
}

void AppState::setEnrollmentCodeValue(const QVariant &value)
{
    setEnrollmentCode(optionalText(value));
}

void AppState::setEnrollmentExpiresAtValue(const QVariant &value)
{
    const QDateTime date = value.toDateTime();
    // Undefined, null and text that does not read as a date all arrive as an invalid QDateTime and
    // clear the expiry.
    setEnrollmentExpiresAt(date.isValid() ? std::optional(date) : std::nullopt);
}

// Adds only the prefix: callers shorten device IDs and pass decoding errors through LogText::peer
// before the text gets here.
void AppState::log(const QString &text)
{
    Diagnostics::line(QStringLiteral("[AppState] ") + text);
}
