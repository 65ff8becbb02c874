// The device API's records and the stored device record: the input is read as every record kind;
// each one that reads is written, and the written form reads and writes again unchanged.

#include "FuzzSupport.h"

#include "core/Models.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Written records are one compact object that never holds null.
void checkWrittenForm(const QByteArray &written)
{
    FUZZ_EXPECT(!written.contains('\n'));
    const QJsonDocument document = QJsonDocument::fromJson(written);
    FUZZ_EXPECT(document.isObject());
    for (const QJsonValue &value : document.object())
        FUZZ_EXPECT(!value.isNull());
}

template <typename Record>
void checkRecord(const QByteArray &input)
{
    if (const std::optional<QByteArray> written = expectStableWrittenForm<Record>(input))
        checkWrittenForm(*written);
}

template <typename... Records>
void checkAll(const QByteArray &input)
{
    (checkRecord<Records>(input), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkAll<InitEnrollmentRequest, InitEnrollmentResponse, EnrollmentStatusResponse, DeviceStatus, CheckinRequest,
             UpgradeOffer, CheckinResponse, UpgradeConfirmRequest, DeviceEventRequest, HeartbeatRequest, APIError,
             QRCodeData, StoredDeviceInfo>(fuzzInput(data, size));
    return 0;
}
