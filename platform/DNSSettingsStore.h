#pragma once

// Stand-in for the system's manager of the system-wide DNS-over-HTTPS setting: one saved
// configuration per application, loaded and saved as a whole, each call completing later on the
// main thread.

#include <QString>

#include <functional>
#include <optional>

// A failure as the platform reports it: a domain, a code within it and a description.
struct PlatformError {
    QString domain;
    int code = 0;
    QString description;
};

// The DNS settings manager's errors live in this domain.
inline const QString dnsSettingsErrorDomain = QStringLiteral("NEDNSSettingsErrorDomain");

// The saved configuration: DNS settings (over HTTPS with a server URL, or of another kind), the
// on-demand rules under which they apply, and whether the user has switched them on.
struct DNSSettingsConfiguration {
    bool overHTTPS = true;
    std::optional<QString> serverURL;
    // Connect on any interface type: the one rule the application sets.
    bool connectOnAnyInterface = true;
    bool isEnabled = false;
};

class DNSSettingsStore {
public:
    virtual ~DNSSettingsStore() = default;

    struct Loaded {
        std::optional<PlatformError> error;
        std::optional<DNSSettingsConfiguration> configuration; // none: nothing saved
    };
    virtual void load(std::function<void(const Loaded &)> completion) = 0;
    // Saving never switches the setting on: only the user does that.
    virtual void save(const DNSSettingsConfiguration &configuration,
                      std::function<void(const std::optional<PlatformError> &)> completion) = 0;

    // What an application without the DNS-settings entitlement always sees: nothing saved, and
    // every save refused.
    static DNSSettingsStore &production();
};
