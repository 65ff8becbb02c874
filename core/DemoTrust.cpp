/*
 * Extends the process's default TLS trust with certificates from a file named in the user
 * defaults, and leaves it unchanged when no file is named or none can be read.
 */
#include "core/DemoTrust.h"

#include "platform/Diagnostics.h"
#include "platform/UserDefaults.h"

#include <QSslCertificate>
#include <QSslConfiguration>

namespace DemoTrust {

int apply(UserDefaults &defaults)
{
    const std::optional<QString> file = defaults.string(QString::fromLatin1(key));
    if (!file || file->isEmpty())
        return 0;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(*file, QSsl::Pem);
    if (certificates.isEmpty()) {
        Diagnostics::line(QStringLiteral("[AppState] No CA certificate could be read from ") + *file);
        return 0;
    }
    // Extending a copy of the default keeps the CAs already trusted; starting from an empty
    // configuration would lose them.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    Diagnostics::line(QStringLiteral("[AppState] Trusting the demo's CA from ") + *file);
    return int(certificates.size());
}

} // namespace DemoTrust
