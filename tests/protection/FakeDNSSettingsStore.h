#pragma once

// The system DNS settings manager as a test scripts it: a saved configuration, load and save
// errors, and how long each call takes on the test's manual time.

#include "platform/DNSSettingsStore.h"
#include "platform/Timers.h"

#include <QObject>

#include <vector>

class FakeDNSSettingsStore final : public DNSSettingsStore {
public:
    explicit FakeDNSSettingsStore(TimerFactory &timers) : m_timers(timers) {}

    void load(std::function<void(const Loaded &)> completion) override
    {
        ++loads;
        m_timers.scheduleOnce(loadDelay, &m_context, [this, completion = std::move(completion)] {
            completion({loadError, saved});
        });
    }

    void save(const DNSSettingsConfiguration &configuration,
              std::function<void(const std::optional<PlatformError> &)> completion) override
    {
        m_timers.scheduleOnce(saveDelay, &m_context, [this, configuration, completion = std::move(completion)] {
            saves.push_back(configuration);
            if (!saveError) {
                saved = configuration;
                saved->isEnabled = enabledByUser;
            }
            completion(saveError);
        });
    }

    // What a load finds.
    std::optional<DNSSettingsConfiguration> saved;
    std::optional<PlatformError> loadError;
    // What a save answers, and whether the user has switched the saved setting on.
    std::optional<PlatformError> saveError;
    bool enabledByUser = false;
    double loadDelay = 0.1;
    double saveDelay = 0.1;

    int loads = 0;
    std::vector<DNSSettingsConfiguration> saves;

private:
    TimerFactory &m_timers;
    QObject m_context;
};
