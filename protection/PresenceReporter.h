#pragma once

// Whether someone is at the computer: screen locks, idle time and the application's end, reported
// to the service as device events.

#include "core/AppStateForwards.h"
#include "protection/ServiceControls.h"

#include <QObject>
#include <QString>

class PresenceReporter final : public QObject, public PresenceControl, public ScreenStateSource {
    Q_OBJECT
public:
    explicit PresenceReporter(QObject *parent = nullptr);

    static PresenceReporter &shared();

    void start() override;
    void stop() override;
    void reportTermination();
    QString currentScreenState() override;
};
