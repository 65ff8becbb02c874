#pragma once

// The application-wide state: enrollment and the stored device record, the DNS-over-HTTPS endpoint
// and base URLs, connection and check-in, the last DNS verification, the signing upgrade and a
// running enrollment. Views, menus and the background services read its published properties;
// every member runs on the main thread.

#include "core/AppStateForwards.h"
#include "core/Models.h"
#include "core/RequestError.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class KeychainService;
class NetworkService;
class RepeatingTimer;
class TimerFactory;
class UserDefaults;

class AppState : public QObject {
    Q_OBJECT
    // Published fields. Every set notifies, also when the value does not change. Optional values
    // read as an undefined value in QML when absent.
    Q_PROPERTY(bool isEnrolled READ isEnrolled NOTIFY isEnrolledChanged)
    Q_PROPERTY(QVariant deviceInfo READ deviceInfoValue NOTIFY deviceInfoChanged)
    Q_PROPERTY(QVariant deviceStatus READ deviceStatusValue NOTIFY deviceStatusChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue WRITE setErrorMessageValue NOTIFY errorMessageChanged)
    Q_PROPERTY(QString dohEndpoint READ dohEndpoint NOTIFY dohEndpointChanged)
    Q_PROPERTY(QString dohBaseUrl READ dohBaseUrl NOTIFY dohBaseUrlChanged)
    Q_PROPERTY(QString apiBaseUrl READ apiBaseUrl NOTIFY apiBaseUrlChanged)
    Q_PROPERTY(bool isConnectedToServer READ isConnectedToServer NOTIFY isConnectedToServerChanged)
    Q_PROPERTY(QVariant lastCheckinTime READ lastCheckinTimeValue NOTIFY lastCheckinTimeChanged)
    Q_PROPERTY(bool isDoHValid READ isDoHValid NOTIFY isDoHValidChanged)
    Q_PROPERTY(QVariant dohVerificationMessage READ dohVerificationMessageValue NOTIFY dohVerificationMessageChanged)
    Q_PROPERTY(QString dohConfigWarning READ dohConfigWarning NOTIFY dohConfigWarningChanged)
    Q_PROPERTY(bool isDNSSettingsActive READ isDNSSettingsActive NOTIFY isDNSSettingsActiveChanged)
    Q_PROPERTY(QString upgradeState READ upgradeState NOTIFY upgradeStateChanged)
    Q_PROPERTY(QVariant enrollmentCode READ enrollmentCodeValue WRITE setEnrollmentCodeValue NOTIFY enrollmentCodeChanged)
    Q_PROPERTY(QVariant enrollmentExpiresAt READ enrollmentExpiresAtValue WRITE setEnrollmentExpiresAtValue
                   NOTIFY enrollmentExpiresAtChanged)
    Q_PROPERTY(bool isPollingEnrollment READ isPollingEnrollment NOTIFY isPollingEnrollmentChanged)
    Q_PROPERTY(QString deviceID READ deviceID NOTIFY deviceIDChanged)

public:
    static inline const QString deviceInfoKey = QStringLiteral("com.velquist.deviceInfo");
    static constexpr double enrollmentPollInterval = 5.0;
    static constexpr int maxEnrollmentPolls = 120;
    static constexpr double heartbeatInterval = 60.0;

    AppState(NetworkService &network, KeychainService &keychain, UserDefaults &defaults, TimerFactory &timers,
             Clock &clock, AppStateForwards forwards = {}, QObject *parent = nullptr);
    ~AppState() override;

    // The one instance of the process, over the production services; made on first use.
    static AppState &shared();

    // The composition root hands over the services that are built after the state.
    void setForwards(const AppStateForwards &forwards);

    // Published fields.
    bool isEnrolled() const { return m_isEnrolled; }
    const std::optional<StoredDeviceInfo> &deviceInfo() const { return m_deviceInfo; }
    const std::optional<DeviceStatus> &deviceStatus() const { return m_deviceStatus; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString dohEndpoint() const { return m_dohEndpoint; }
    QString dohBaseUrl() const { return m_dohBaseUrl; }
    QString apiBaseUrl() const { return m_apiBaseUrl; }
    bool isConnectedToServer() const { return m_isConnectedToServer; }
    const std::optional<QDateTime> &lastCheckinTime() const { return m_lastCheckinTime; }
    bool isDoHValid() const { return m_isDoHValid; }
    const std::optional<QString> &dohVerificationMessage() const { return m_dohVerificationMessage; }
    QString dohConfigWarning() const { return m_dohConfigWarning; }
    bool isDNSSettingsActive() const { return m_isDNSSettingsActive; }
    QString upgradeState() const { return m_upgradeState; }
    const std::optional<QString> &enrollmentCode() const { return m_enrollmentCode; }
    const std::optional<QDateTime> &enrollmentExpiresAt() const { return m_enrollmentExpiresAt; }
    bool isPollingEnrollment() const { return m_isPollingEnrollment; }
    QString deviceID() const { return m_deviceID; }

    // The enrollment screen clears these: the error when its alert is dismissed, the code and its
    // expiry on cancel.
    void setErrorMessage(const std::optional<QString> &value);
    void setEnrollmentCode(const std::optional<QString> &value);
    void setEnrollmentExpiresAt(const std::optional<QDateTime> &value);

    // Operations.
    void updateFromCheckin(const std::optional<QString> &dohEndpoint, const std::optional<QString> &dohBaseUrl,
                           bool offerPresent);
    Q_INVOKABLE void clearEnrollment();
    Q_INVOKABLE void startEnrollment(const QString &deviceName);
    Q_INVOKABLE void stopEnrollmentPolling();
    Q_INVOKABLE void refreshDeviceStatus();
    void performCheckin();
    void handleUpgradeOffer(const UpgradeOffer &offer);
    Q_INVOKABLE void startHeartbeat();
    Q_INVOKABLE void stopHeartbeat();
    void verifyDoHSettings();
    Q_INVOKABLE QString getDeviceName() const;
    Q_INVOKABLE QString getDNSServerAddress() const;

signals:
    void isEnrolledChanged();
    void deviceInfoChanged();
    void deviceStatusChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void dohEndpointChanged();
    void dohBaseUrlChanged();
    void apiBaseUrlChanged();
    void isConnectedToServerChanged();
    void lastCheckinTimeChanged();
    void isDoHValidChanged();
    void dohVerificationMessageChanged();
    void dohConfigWarningChanged();
    void isDNSSettingsActiveChanged();
    void upgradeStateChanged();
    void enrollmentCodeChanged();
    void enrollmentExpiresAtChanged();
    void isPollingEnrollmentChanged();
    void deviceIDChanged();

private:
    friend struct AppStateTestAccess;

    // Writes one "[AppState] " diagnostic line.
    static void log(const QString &text);

    void loadStoredDeviceInfo();
    void saveDeviceInfo(const StoredDeviceInfo &info);
    // After enrollment the mirrored fields are published first; then, while a record exists, a copy
    // of it with the same change is stored.
    void saveChangedCopy(const std::function<void(StoredDeviceInfo &)> &change);
    void startEnrollmentPolling();
    void checkEnrollmentStatus();
    // Ends a pending enrollment that did not complete: polling stopped, the error shown, the code gone.
    void endPendingEnrollment(const QString &message);
    void completeEnrollment(const EnrollmentStatusResponse &reply);
    void applyCheckinResult(const Result<CheckinResponse> &result);
    // A secret stored, the upgrade begun, or a DNS token recorded.
    bool isOnSigningPath() const;
    // The record's DNS token, or the empty text.
    QString heldDohToken() const;
    bool acceptsCheckinEndpoint(const QString &endpoint, bool offerPresent) const;
    void applyProbeResult(const UpgradeOffer &offer, bool proven);
    void applyConfirmationResult(const StatusResult &result);
    void markUpgraded();
    void sendHeartbeat();
    void applyVerificationResult(const Result<DoHVerificationResult> &result);

    // Setters of the published fields that only the state's own flows write.
    void setIsEnrolled(bool value);
    void setDeviceInfo(const std::optional<StoredDeviceInfo> &value);
    void setDeviceStatus(const std::optional<DeviceStatus> &value);
    void setIsLoading(bool value);
    void setDohEndpoint(const QString &value);
    void setDohBaseUrl(const QString &value);
    void setApiBaseUrl(const QString &value);
    void setIsConnectedToServer(bool value);
    void setLastCheckinTime(const std::optional<QDateTime> &value);
    void setIsDoHValid(bool value);
    void setDohVerificationMessage(const std::optional<QString> &value);
    void setDohConfigWarning(const QString &value);
    void setIsDNSSettingsActive(bool value);
    void setUpgradeState(const QString &value);
    void setIsPollingEnrollment(bool value);
    void setDeviceID(const QString &value);

    // QML's view of the optional fields.
    QVariant deviceInfoValue() const;
    QVariant deviceStatusValue() const;
    QVariant errorMessageValue() const;
    QVariant lastCheckinTimeValue() const;
    QVariant dohVerificationMessageValue() const;
    QVariant enrollmentCodeValue() const;
    QVariant enrollmentExpiresAtValue() const;
    void setErrorMessageValue(const QVariant &value);
    void setEnrollmentCodeValue(const QVariant &value);
    void setEnrollmentExpiresAtValue(const QVariant &value);

    // Published fields, in their order.
    bool m_isEnrolled = false;
    std::optional<StoredDeviceInfo> m_deviceInfo;
    std::optional<DeviceStatus> m_deviceStatus;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
    QString m_dohEndpoint;
    QString m_dohBaseUrl;
    QString m_apiBaseUrl;
    bool m_isConnectedToServer = false;
    std::optional<QDateTime> m_lastCheckinTime;
    bool m_isDoHValid = false;
    std::optional<QString> m_dohVerificationMessage;
    QString m_dohConfigWarning;
    bool m_isDNSSettingsActive = false;
    QString m_upgradeState = QStringLiteral("legacy");
    std::optional<QString> m_enrollmentCode;
    std::optional<QDateTime> m_enrollmentExpiresAt;
    bool m_isPollingEnrollment = false;
    QString m_deviceID;

    // Private fields.
    NetworkService &m_networkService;
    std::shared_ptr<RepeatingTimer> m_enrollmentPollTimer;
    std::shared_ptr<RepeatingTimer> m_heartbeatTimer;
    UserDefaults &m_userDefaults;
    int m_enrollmentPollCount = 0;

    KeychainService &m_keychain;
    TimerFactory &m_timers;
    Clock &m_clock;
    AppStateForwards m_forwards;
};
