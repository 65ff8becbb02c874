/*
 * Settles which token marks a request as an administrator's and hands it out to be published.
 * loadOrGenerate has to run before the rest: until it fills m_token, matches refuses every request
 * and writeFile has only empty text to write. A stored token wins over a new one, so
 * administrators' copies stay good across restarts.
 */
#include "AdminToken.h"

#include "Logger.h"
#include "platform/AtomicFile.h"

#include <QUuid>

#include <cerrno>
#include <grp.h>
#include <sys/random.h>

namespace {

std::optional<gid_t> adminGroup()
{
    group entry{};
    group *found = nullptr;
    char buffer[4096];
    // A missing group is not an error to getgrnam_r: it returns 0 and leaves the result null, so
    // both are tested.
    if (::getgrnam_r("admin", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

} // namespace

std::optional<QByteArray> AdminToken::systemRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes already filled.
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(count - filled), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        filled += got;
    }
    return bytes;
}

AdminToken::AdminToken(RandomBytes randomBytes) : m_randomBytes(std::move(randomBytes)) {}

void AdminToken::loadOrGenerate(AdminTokenStore &store)
{
    const QString stored = store.storedAuthToken();
    if (!stored.isEmpty()) {
        m_token = stored;
        Logger::log(QStringLiteral("Auth token loaded from configuration"));
        return;
    }
    m_token = generate();
    store.storeAuthToken(m_token);
    Logger::log(QStringLiteral("New auth token generated and saved"));
}

QString AdminToken::generate() const
{
    if (const std::optional<QByteArray> bytes = m_randomBytes(32))
        return QString::fromLatin1(bytes->toHex());
    const auto uuidText = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    return uuidText() + uuidText();
}

bool AdminToken::matches(const std::optional<QString> &token) const
{
    // Without the emptiness test, an empty token sent before loading would match.
    return !m_token.isEmpty() && token == m_token;
}

void AdminToken::writeFile(const QString &directory, const QString &path) const
{
    std::optional<QString> error = AtomicFile::makeFolder(directory);
    if (!error)
        error = AtomicFile::write(path, m_token.toUtf8(), 0640, adminGroup());
    if (error)
        Logger::log(QStringLiteral("Failed to write auth token file: ") + *error);
    else
        Logger::log(QStringLiteral("Auth token file written to ") + path);
}
