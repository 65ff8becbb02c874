/*
 * Sorts the HTTP replies to a feed poll and to an ask into outcomes, and turns feed outcomes into
 * the seconds to wait before the next poll. The classifying functions keep no state: status, body
 * and header text come in as optionals, and a missing or unreadable one leads to a fallback.
 * BlockNoticePoller::delay does keep state between calls, the bad signature toggle and the growing
 * transient wait, so it should see each feed outcome once, in order.
 */
#include "notices/BlockNotice.h"

namespace BlockNotice {

namespace {

// The "code" of an error body; the empty text when there is no body, it does not read or has none.
QString errorCode(const std::optional<QByteArray> &body)
{
    if (!body)
        return {};
    const std::optional<BlockNoticeErrorBody> error = BlockNoticeErrorBody::fromJson(*body);
    return error ? error->code : QString();
}

QString orDefault(const QString &code, const QString &fallback)
{
    return code.isEmpty() ? fallback : code;
}

} // namespace

FeedOutcome classifyFeed(std::optional<int> status, const std::optional<QByteArray> &body,
                         const std::optional<QString> &retryAfter)
{
    using Kind = FeedOutcome::Kind;
    if (!status)
        return FeedOutcome::of(Kind::transient);
    const QString code = errorCode(body);
    switch (*status) {
    case 200: {
        const std::optional<BlockNoticeFeedResponse> reply = body ? BlockNoticeFeedResponse::fromJson(*body) : std::nullopt;
        // A 200 whose body is missing or does not read is retried with backoff, not taken for an
        // empty feed.
        if (!reply)
            return FeedOutcome::of(Kind::transient);
        if (reply->superseded)
            return FeedOutcome::of(Kind::superseded);
        return FeedOutcome::ok(*reply);
    }
    case 400:
    case 413:
        return FeedOutcome::of(Kind::badRequest);
    case 401:
        return FeedOutcome::of(Kind::badSignature);
    case 403:
        return FeedOutcome::featureOff(orDefault(code, QStringLiteral("upgrade_required")));
    case 404:
        return FeedOutcome::featureOff(orDefault(code, QStringLiteral("device_not_found")));
    case 429:
        return FeedOutcome::rateLimited(retryAfterSeconds(retryAfter));
    case 503:
        // Only this code turns a 503 into a switched-off feature; without a readable body the code
        // is empty and the 503 stays transient.
        if (code == QStringLiteral("signing_unavailable"))
            return FeedOutcome::featureOff(code);
        return FeedOutcome::of(Kind::transient);
    default:
        return FeedOutcome::of(Kind::transient);
    }
}

// The result lies between 1 and 3600: " 120 " gives 120, "0" and "-5" give 1, "7200" gives 3600.
// Text that is not a whole number, such as the header's date form, gives 60.
double retryAfterSeconds(const std::optional<QString> &retryAfter)
{
    constexpr double fallback = 60;
    if (!retryAfter)
        return fallback;
    qsizetype begin = 0;
    qsizetype end = retryAfter->size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(retryAfter->at(begin)))
        ++begin;
    while (end > begin && blank(retryAfter->at(end - 1)))
        --end;
    const QString text = retryAfter->mid(begin, end - begin);
    if (text.isEmpty())
        return fallback;
    // A sign and decimal digits only: toLongLong alone would also take surrounding white space.
    const qsizetype digitsFrom = (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-')) ? 1 : 0;
    if (digitsFrom == text.size())
        return fallback;
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return fallback;
    }
    bool ok = false;
    const qlonglong seconds = text.toLongLong(&ok, 10);
    // Digits too many for 64 bits end here, so they give 60 and not the upper bound of 3600.
    if (!ok)
        return fallback;
    return double(qBound(qlonglong(1), seconds, qlonglong(3600)));
}

AskOutcome classifyAsk(std::optional<int> status, const std::optional<QByteArray> &body)
{
    AskOutcome outcome{.message = defaultAskMessage};
    if (!status)
        return outcome;
    const std::optional<AskParentResponse> reply = body ? AskParentResponse::fromJson(*body) : std::nullopt;
    // Taken before the status is looked at, so an error reply can also replace the default
    // message.
    if (reply && !reply->message.isEmpty())
        outcome.message = reply->message;
    const QString code = reply ? reply->code : QString();
    const std::optional<ChildUnblockRequest> request = reply ? reply->request : std::nullopt;
    switch (*status) {
    case 200:
    case 201:
        outcome.request = request;
        break;
    case 401:
        outcome.retryWithFreshSignature = true;
        break;
    case 403:
        outcome.featureOff = true;
        break;
    case 404:
        // An expired notice leaves the feature on; any other 404, even one without a readable
        // body, turns it off.
        outcome.featureOff = code != QStringLiteral("notice_expired");
        break;
    case 409:
        if (code == QStringLiteral("declined_recently"))
            outcome.request = request;
        break;
    case 503:
        outcome.featureOff = code == QStringLiteral("signing_unavailable");
        break;
    default:
        break;
    }
    return outcome;
}

} // namespace BlockNotice

double BlockNoticePoller::delay(const FeedOutcome &outcome)
{
    using Kind = FeedOutcome::Kind;
    // Bad signatures in a row alternate between waits of 0 and 300 seconds. The transient wait is
    // left as it was.
    if (outcome.kind == Kind::badSignature) {
        badSignatureRetried = !badSignatureRetried;
        return badSignatureRetried ? 0 : 300;
    }
    badSignatureRetried = false;
    switch (outcome.kind) {
    case Kind::ok:
        // Only a good reply resets the backoff; a superseded or rate-limited one between two
        // failures does not.
        nextTransient = firstTransientWait;
        return 2;
    case Kind::featureOff:
    case Kind::badRequest:
        return 1800;
    case Kind::rateLimited:
        return outcome.seconds;
    case Kind::superseded:
        return 30;
    case Kind::transient: {
        const double wait = nextTransient;
        // The wait returned is the value before doubling: from a first wait w the failures give w,
        // 2w, 4w, up to maxTransientWait.
        nextTransient = qMin(nextTransient * 2, maxTransientWait);
        return wait;
    }
    case Kind::badSignature:
        break;
    }
    return 0;
}
