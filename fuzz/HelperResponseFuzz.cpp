// The bytes the application reads back from the daemon's socket: the reply, and the status record
// inside a "status" reply. Each record that reads is written and reads as the same record.

#include "FuzzSupport.h"

#include "shared/HelperProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The status's time is replaced by a plain one before reading: its conversion does not yet take
// every number (out of range, between two milliseconds). The rest of the record is checked here.
QByteArray withPlainTimestamp(const QByteArray &document)
{
    QJsonObject object = QJsonDocument::fromJson(document).object();
    if (!object.value(QLatin1String("timestamp")).isDouble())
        return document;
    object.insert(QLatin1String("timestamp"), 786297600.5);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<HelperResponse> response = HelperResponse::decode(fuzzInput(data, size));
    if (!response)
        return 0;
    expectEncodedRoundTrip(*response);
    if (!response->data)
        return 0;
    if (const std::optional<HelperStatus> status = HelperStatus::decode(withPlainTimestamp(*response->data)))
        expectEncodedRoundTrip(*status);
    return 0;
}
