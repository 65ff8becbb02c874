#pragma once

// What the scheduler starts and stops together with its own timers, besides the notice feed.
class PresenceControl {
public:
    virtual ~PresenceControl() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};
