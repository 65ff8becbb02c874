// The notice routes' records: the input is read as every record kind; each one that reads is
// written, and the written form reads as the same record and writes the same text again.

#include "FuzzSupport.h"

#include "notices/NoticeRecords.h"

namespace {

template <typename Record>
void checkRecord(const QByteArray &input)
{
    const std::optional<Record> record = Record::fromJson(input);
    if (!record)
        return;
    // Times lose their fraction of a second on writing: from the written form on, nothing changes.
    const QByteArray written = record->toJson();
    const std::optional<Record> reread = Record::fromJson(written);
    FUZZ_EXPECT(reread);
    FUZZ_EXPECT(reread->toJson() == written);
}

template <typename... Records>
void checkAll(const QByteArray &input)
{
    (checkRecord<Records>(input), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkAll<BlockedNotice, ChildUnblockRequest, BlockNoticeFeedRequest, BlockNoticeFeedResponse, AskParentRequest,
             AskParentResponse, BlockNoticeErrorBody>(fuzzInput(data, size));
    return 0;
}
