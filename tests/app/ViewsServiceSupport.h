#pragma once

// The screens over a real stand-in service on loopback: the application's requests reach it and
// are recorded there.

#include "ViewsTestSupport.h"
#include "core/DemoTrust.h"
#include "devservice/DevService.h"

#include <QFile>
#include <QTemporaryDir>

class ViewsWithServiceFixture : public ViewsFixture {
protected:
    // Points the application at the service and trusts its certificate authority; call before
    // launch().
    void useService()
    {
        ASSERT_TRUE(server.start());
        const QString caFile = caDir.filePath("ca.pem");
        QFile ca(caFile);
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(server.certificates().caCertPem);
        ca.close();
        defaults.set(QStringLiteral("com.velquist.apiBaseURL"), server.apiBaseURL());
        defaults.set(QString::fromLatin1(DemoTrust::key), caFile);
        ASSERT_GT(DemoTrust::apply(defaults), 0);
    }

    // How many requests of this method and path the service has received.
    int received(const QByteArray &method, const QByteArray &path) const
    {
        int count = 0;
        for (const devservice::RecordedRequest &request : server.requests())
            count += request.method == method && request.path == path;
        return count;
    }

    devservice::DevService server;
    QTemporaryDir caDir;
};
