#include "notices/BlockNoticeFeed.h"

BlockNoticeFeed::BlockNoticeFeed(QObject *parent) : QObject(parent) {}

BlockNoticeFeed &BlockNoticeFeed::shared()
{
    static BlockNoticeFeed *instance = new BlockNoticeFeed();
    return *instance;
}

void BlockNoticeFeed::start() {}

void BlockNoticeFeed::pollSoon() {}

void BlockNoticeFeed::stop() {}

void BlockNoticeFeed::reset() {}
