// The resolver check: the system's resolvers, read from "/usr/sbin/scutil --dns", against the
// host of the device's DNS-over-HTTPS endpoint. It talks to no service; only its completion shares
// the client's main-queue rule.

#include "core/ResolverCheck.h"

#include "core/NetworkService.h"

#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

namespace {

QString joinedOrEmpty(const QStringList &list)
{
    return list.join(QStringLiteral(", "));
}

// Moves both ends inward past blanks; text made of blanks alone ends with begin equal to end and
// gives an empty string.
QString trimSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0, end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace

namespace ResolverCheck {

QStringList parseResolvers(const QByteArray &scutilOutput)
{
    // Stateless makes a sequence cut short at the end of the output count as an error instead of
    // being kept for a next call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder(scutilOutput);
    // Asked after the QString above was made, because the decoder converts lazily, when its result
    // is turned into a string.
    if (decoder.hasError())
        return {};
    QStringList resolvers;
    for (QStringView rawLine : QStringView(text).split(QLatin1Char('\n'))) {
        const QString line = trimSpacesAndTabs(rawLine);
        // The first colon ends the key, so colons in an IPv6 address stay in the value:
        // "nameserver[0] : fe80::1" gives "fe80::1".
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (!line.startsWith(QStringLiteral("nameserver[")) || colon < 0)
            continue;
        const QString value = trimSpacesAndTabs(QStringView(line).mid(colon + 1));
        if (!value.isEmpty() && !resolvers.contains(value))
            resolvers.append(value);
    }
    return resolvers;
}

DoHVerificationResult compareResolvers(const QStringList &resolvers, const std::optional<QString> &expectedEndpoint)
{
    const QString notConfigured = QStringLiteral("DNS not configured for Velquist");
    if (!expectedEndpoint)
        return {false, joinedOrEmpty(resolvers), std::nullopt, QStringLiteral("No DoH endpoint configured")};

    // A malformed endpoint leaves the host empty, and the result then carries that empty host.
    const QUrl url(*expectedEndpoint, QUrl::StrictMode);
    const QString host = url.isValid() ? url.host() : QString();
    if (resolvers.isEmpty())
        return {false, QStringLiteral("None configured"), host, notConfigured};

    const bool valid = !host.isEmpty() && std::any_of(resolvers.begin(), resolvers.end(),
                                                      [&](const QString &resolver) { return resolver.contains(host); });
    return {valid, joinedOrEmpty(resolvers), host, valid ? std::nullopt : std::optional<QString>(notConfigured)};
}

} // namespace ResolverCheck

// Completes on the worker thread that ran "/usr/sbin/scutil --dns".
void NetworkService::getCurrentDNSServers(std::function<void(const Result<QStringList> &)> completion)
{
    // The job captures the runner by reference and not this, so the runner has to outlive the
    // queued job.
    ProcessRunner &processes = m_processes;
    UtilityQueue::async([&processes, completion = std::move(completion)] {
        const ProcessResult run = processes.run(QStringLiteral("/usr/sbin/scutil"), {QStringLiteral("--dns")});
        // Only a child that couldn't be started is an error; output without nameserver lines
        // succeeds with an empty list.
        completion(run.started ? Result<QStringList>(ResolverCheck::parseResolvers(run.output))
                               : Result<QStringList>(RequestError(LaunchError{run.startError})));
    });
}

void NetworkService::verifyDoHSettings(const std::optional<QString> &expectedEndpoint,
                                       Completion<DoHVerificationResult> completion)
{
    getCurrentDNSServers([expectedEndpoint, completion = std::move(completion)](const Result<QStringList> &servers) {
        const Result<DoHVerificationResult> result =
            servers.ok() ? Result<DoHVerificationResult>(ResolverCheck::compareResolvers(servers.value(), expectedEndpoint))
                         : Result<DoHVerificationResult>(servers.error());
        // Completion and result are captured by value, since this lambda may run after the
        // worker's callback has returned.
        MainQueue::async([completion, result] { completion(result); });
    });
}
