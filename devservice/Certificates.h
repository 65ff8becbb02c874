#pragma once

#include <QByteArray>
#include <QStringList>

namespace devservice {

// PEM texts of a throw-away certificate authority and a server certificate it signed.
struct Certificates {
    QByteArray caCertPem, serverCertPem, serverKeyPem;
};

// A fresh CA, and a server certificate for 127.0.0.1 and localhost plus `extraHostNames`.
// Throws std::invalid_argument for a name that is not a host name.
// Keys are new on every call, so no two test runs trust each other's servers.
Certificates makeTestCertificates(const QStringList &extraHostNames = {});

} // namespace devservice
