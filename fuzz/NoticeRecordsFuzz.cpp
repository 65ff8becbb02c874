// The notice routes' records: the input is read as every record kind; each one that reads is
// written, and the written form reads and writes the same text again.

#include "FuzzSupport.h"

#include "notices/NoticeRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzInput(data, size);
    expectStableWrittenForm<BlockedNotice>(input);
    expectStableWrittenForm<ChildUnblockRequest>(input);
    expectStableWrittenForm<BlockNoticeFeedRequest>(input);
    expectStableWrittenForm<BlockNoticeFeedResponse>(input);
    expectStableWrittenForm<AskParentRequest>(input);
    expectStableWrittenForm<AskParentResponse>(input);
    expectStableWrittenForm<BlockNoticeErrorBody>(input);
    return 0;
}
