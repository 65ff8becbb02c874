/*
 * Saves a DNS-over-HTTPS endpoint as the system's DNS setting and publishes the state read back
 * from the platform's store. configureDNS checks the endpoint text and saves it; applySaved then
 * records it and starts a reload. loadCurrentConfiguration hands the stored state to applyLoaded,
 * which sets the published fields, and publishActivation turns m_isEnabled into a status text.
 * Loads and saves report through callbacks, and two paths wait a fixed half second after asking
 * for a reload before they read the fields.
 */
#include "protection/DNSSettingsManager.h"

#include "platform/Diagnostics.h"
#include "platform/MainQueue.h"
#include "platform/Published.h"
#include "platform/Timers.h"
#include "protection/EndpointText.h"
#include "shared/LogText.h"

#include <QPointer>
#include <QUrl>

namespace {

void log(const QString &text)
{
    Diagnostics::line(QStringLiteral("[DNSSettings] ") + text);
}

const QString notConfigured = QStringLiteral("Not configured");
const QString protectionActive = QStringLiteral("DNS protection active");
const QString enableInSettings = QStringLiteral("Enable in System Settings");
const QString configurationFailed = QStringLiteral("Configuration failed");

// Sorts a store error into the cases the user can act on. Domain and code must both match: code 2
// from another domain ends as saveFailed, with the platform's own description as payload.
DNSSettingsError mapped(const PlatformError &error)
{
    if (error.domain == dnsSettingsErrorDomain && error.code == 2)
        return DNSSettingsError::Case::configurationDisabled;
    if (error.domain == dnsSettingsErrorDomain && error.code == 4)
        return {DNSSettingsError::Case::systemRestriction, QStringLiteral("Configuration cannot be modified")};
    return {DNSSettingsError::Case::saveFailed, error.description};
}

} // namespace

QString DNSSettingsError::description() const
{
    switch (m_case) {
    case Case::invalidEndpoint: return QStringLiteral("Invalid DNS endpoint: ") + m_payload;
    case Case::saveFailed: return QStringLiteral("Failed to save DNS settings: ") + m_payload;
    case Case::systemRestriction: return QStringLiteral("System restriction: ") + m_payload;
    case Case::configurationDisabled:
        return QStringLiteral("DNS configuration was disabled. Please enable it in System Settings > Network > DNS");
    }
    return {};
}

DNSSettingsManager::DNSSettingsManager(DNSSettingsStore &store, TimerFactory &timers, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_timers(timers)
{
    loadCurrentConfiguration();
}

DNSSettingsManager &DNSSettingsManager::shared()
{
    // The instance is never deleted, so its destructor does not run at exit and references to it
    // stay valid until the process ends.
    static DNSSettingsManager *instance = new DNSSettingsManager(DNSSettingsStore::production(), TimerFactory::production());
    return *instance;
}

void DNSSettingsManager::loadCurrentConfiguration()
{
    // The store keeps the callback, not the manager. The QPointer turns null when the manager is
    // destroyed, and a result that arrives after that is dropped.
    QPointer<DNSSettingsManager> self(this);
    m_store.load([self](const DNSSettingsStore::Loaded &loaded) {
        if (self)
            self->applyLoaded(loaded);
    });
}

void DNSSettingsManager::applyLoaded(const DNSSettingsStore::Loaded &loaded)
{
    if (loaded.error) {
        log(QStringLiteral("Failed to load DNS settings: ") + LogText::peer(loaded.error->description));
        setIsConfigured(false);
        setIsEnabled(false);
        setStatusMessage(notConfigured);
        return;
    }
    if (!loaded.configuration) {
        log(QStringLiteral("No DNS configuration found"));
        setIsConfigured(false);
        setIsEnabled(false);
        setNeedsUserActivation(false);
        setStatusMessage(notConfigured);
        return;
    }
    const DNSSettingsConfiguration &configuration = *loaded.configuration;
    setIsConfigured(true);
    // Must come before publishActivation below, which reads m_isEnabled and not the loaded
    // configuration.
    setIsEnabled(configuration.isEnabled);
    if (configuration.overHTTPS && configuration.serverURL) {
        // Kept as the platform stores it, so that it compares equal to the endpoint it was saved from.
        m_currentEndpoint = *configuration.serverURL;
        log(QStringLiteral("Loaded existing config - URL: ") +
            LogText::peer(EndpointText::schemeAndHost(m_currentEndpoint)) +
            QStringLiteral(", enabled: ") +
            (configuration.isEnabled ? QStringLiteral("true") : QStringLiteral("false")));
    }
    publishActivation(QStringLiteral("DNS configured but NOT enabled - user must enable in System Settings > Network > DNS"));
}

void DNSSettingsManager::publishActivation(const QString &notEnabledLine)
{
    // Status text and needsUserActivation change together here: enabled clears the request to the
    // user, disabled raises it. The caller supplies the log line because a load and a save word
    // the same state differently.
    if (m_isEnabled) {
        setStatusMessage(protectionActive);
        setNeedsUserActivation(false);
        return;
    }
    setStatusMessage(enableInSettings);
    setNeedsUserActivation(true);
    log(notEnabledLine);
}

void DNSSettingsManager::refuseEndpoint(const DNSSettingsError &error, const QString &status,
                                        const Completion &completion)
{
    // The description is built now and captured by value, as the error may be gone when the queue
    // runs this. The completion below runs before errorMessage changes, so a caller must take the
    // reason from its argument and not from errorMessage().
    MainQueue::async(
        [this, description = error.description(), status] {
            setErrorMessage(description);
            setStatusMessage(status);
        },
        this);
    completion(error);
}

void DNSSettingsManager::configureDNS(const QString &endpoint, Completion completion)
{
    if (endpoint.isEmpty()) {
        refuseEndpoint({DNSSettingsError::Case::invalidEndpoint, QStringLiteral("Endpoint URL is empty")},
                       configurationFailed, completion);
        return;
    }
    // The scheme as written: an upper-case "HTTPS" is refused too.
    const QUrl url(endpoint, QUrl::StrictMode);
    if (!url.isValid() || !endpoint.startsWith(QLatin1String("https:")) || url.scheme() != QLatin1String("https")) {
        refuseEndpoint({DNSSettingsError::Case::invalidEndpoint, QStringLiteral("Invalid HTTPS URL")},
                       QStringLiteral("Invalid endpoint URL"), completion);
        return;
    }
    log(QStringLiteral("Configuring DoH with endpoint: ") + LogText::peer(EndpointText::schemeAndHost(endpoint)));
    DNSSettingsConfiguration configuration;
    configuration.overHTTPS = true;
    // Saved as the caller's text, not as QUrl would rewrite it, because
    // reapplyConfigurationIfNeeded later compares the stored text with the endpoint character by
    // character.
    configuration.serverURL = endpoint;
    configuration.connectOnAnyInterface = true;
    QPointer<DNSSettingsManager> self(this);
    // If the manager is destroyed before the store answers, neither applySaved nor the completion
    // runs.
    m_store.save(configuration, [self, endpoint, completion](const std::optional<PlatformError> &error) {
        if (self)
            self->applySaved(endpoint, error, completion);
    });
}

void DNSSettingsManager::applySaved(const QString &endpoint, const std::optional<PlatformError> &error,
                                    const Completion &completion)
{
    if (error) {
        log(QStringLiteral("Failed to save DNS settings: ") + LogText::peer(error->description));
        const DNSSettingsError failure = mapped(*error);
        setErrorMessage(failure.description());
        setStatusMessage(configurationFailed);
        // Stays false until a load finds a configuration or a save succeeds.
        setIsConfigured(false);
        completion(failure);
        return;
    }
    log(QStringLiteral("DNS settings saved successfully"));
    // Recorded at once, without waiting for the reload below, so currentEndpoint() is already
    // right when the completion runs.
    m_currentEndpoint = endpoint;
    setIsConfigured(true);
    // A successful save is the one place that clears an earlier error; loading leaves errorMessage
    // alone.
    setErrorMessage({});
    loadCurrentConfiguration();
    // Gives the reload time to refresh m_isEnabled before the status is derived from it. The
    // completion below does not wait for this: success means that the setting was saved, not that
    // the user has enabled it.
    m_timers.scheduleOnce(0.5, this, [this] {
        publishActivation(QStringLiteral("DNS saved but needs user activation in System Settings > Network > DNS"));
    });
    completion(std::nullopt);
}

void DNSSettingsManager::reapplyConfigurationIfNeeded(const QString &endpoint, Completion completion)
{
    loadCurrentConfiguration();
    // The decision reads the state half a second after the reload was asked for, finished or not.
    m_timers.scheduleOnce(0.5, this, [this, endpoint, completion] {
        if (!m_isConfigured || m_currentEndpoint != endpoint) {
            log(QStringLiteral("Configuration needs update, re-applying"));
            configureDNS(endpoint, completion);
            return;
        }
        if (m_isEnabled) {
            log(QStringLiteral("Configuration is valid and enabled"));
            completion(std::nullopt);
            return;
        }
        // The right endpoint is stored but switched off. Nothing is saved again and the completion
        // reports success, so callers must look at isEnabled() to learn whether the setting is in
        // force.
        log(QStringLiteral("Configuration exists but disabled by user"));
        MainQueue::async([this] { setStatusMessage(QStringLiteral("DNS disabled in System Settings")); }, this);
        completion(std::nullopt);
    });
}

// These setters are the way the code above changes the five published fields, so that the change
// signal goes with the value. m_currentEndpoint is assigned directly and has no signal; a listener
// has to read it again.
VELQUIST_PUBLISHED_SETTER(DNSSettingsManager, setIsConfigured, m_isConfigured, isConfiguredChanged, bool)
VELQUIST_PUBLISHED_SETTER(DNSSettingsManager, setIsEnabled, m_isEnabled, isEnabledChanged, bool)
VELQUIST_PUBLISHED_SETTER(DNSSettingsManager, setNeedsUserActivation, m_needsUserActivation,
                          needsUserActivationChanged, bool)
VELQUIST_PUBLISHED_SETTER(DNSSettingsManager, setErrorMessage, m_errorMessage, errorMessageChanged, const QString &)
VELQUIST_PUBLISHED_SETTER(DNSSettingsManager, setStatusMessage, m_statusMessage, statusMessageChanged, const QString &)

