// The bytes the application reads back from the daemon's socket: the reply, and the status record
// inside a "status" reply. Each record that reads is written and reads as the same record.

#include "FuzzSupport.h"

#include "shared/HelperProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<HelperResponse> response = HelperResponse::decode(fuzzInput(data, size));
    if (!response)
        return 0;
    expectEncodedRoundTrip(*response);
    if (!response->data)
        return 0;
    if (const std::optional<HelperStatus> status = HelperStatus::decode(*response->data))
        expectEncodedRoundTrip(*status);
    return 0;
}
