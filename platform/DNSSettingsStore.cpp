#include "DNSSettingsStore.h"

#include "MainQueue.h"

namespace {

class UnentitledStore final : public DNSSettingsStore {
public:
    void load(std::function<void(const Loaded &)> completion) override
    {
        MainQueue::async([completion = std::move(completion)] { completion({}); });
    }

    void save(const DNSSettingsConfiguration &,
              std::function<void(const std::optional<PlatformError> &)> completion) override
    {
        // Neither "configuration disabled" (2) nor "cannot be removed" (4): the refusal of an
        // application that lacks the permission to change the setting.
        MainQueue::async([completion = std::move(completion)] {
            completion(PlatformError{dnsSettingsErrorDomain, 5,
                                     QStringLiteral("Permission denied: this application may not change the "
                                                    "system DNS settings")});
        });
    }
};

} // namespace

DNSSettingsStore &DNSSettingsStore::production()
{
    static UnentitledStore store;
    return store;
}
