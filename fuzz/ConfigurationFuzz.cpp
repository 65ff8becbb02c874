// The daemon's configuration file: a file that reads is written back and reads as the same record.

#include "FuzzSupport.h"

#include "helperd/ConfigurationManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const std::optional<HelperSettings> settings = ConfigurationManager::decode(fuzzInput(data, size), &error);
    FUZZ_EXPECT(settings.has_value() == error.isEmpty());
    if (!settings)
        return 0;
    const std::optional<HelperSettings> reread = ConfigurationManager::decode(ConfigurationManager::encode(*settings));
    FUZZ_EXPECT(reread && *reread == *settings);
    return 0;
}
