import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

// The feed's rows under the title "Recently blocked"; nothing at all while there are none.
ColumnLayout {
    id: section
    objectName: "recentlyBlockedSection"

    property var feed: blockNoticeFeed

    visible: feed.entries.length > 0
    spacing: 12

    VText {
        objectName: "recentlyBlockedTitle"
        text: "Recently blocked"
        textStyle: "headline"
        color: Theme.secondary
    }

    Card {
        objectName: "recentlyBlockedCard"
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: 0
            Repeater {
                model: section.feed.entries
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    spacing: 0
                    Layout.fillWidth: true

                    // Between rows only: 8 points above and below the line.
                    Divider {
                        objectName: "blockedEntryDivider"
                        visible: index > 0
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                    }
                    BlockedEntryRow {
                        entry: modelData
                        feed: section.feed
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
}
