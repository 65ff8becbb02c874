#pragma once

// The long-poll feed of blocked-site notices and the child's asks to a parent.

#include "core/AppStateForwards.h"

#include <QObject>

class BlockNoticeFeed final : public QObject, public NoticeFeedControl {
    Q_OBJECT
public:
    explicit BlockNoticeFeed(QObject *parent = nullptr);

    static BlockNoticeFeed &shared();

    void start() override;
    void pollSoon() override;
    void stop() override;
    void reset() override;
};
