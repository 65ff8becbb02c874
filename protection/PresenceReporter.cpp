#include "protection/PresenceReporter.h"

PresenceReporter::PresenceReporter(QObject *parent) : QObject(parent) {}

PresenceReporter &PresenceReporter::shared()
{
    static PresenceReporter *instance = new PresenceReporter();
    return *instance;
}

void PresenceReporter::start() {}

void PresenceReporter::stop() {}

void PresenceReporter::reportTermination() {}

QString PresenceReporter::currentScreenState()
{
    return QStringLiteral("on");
}
