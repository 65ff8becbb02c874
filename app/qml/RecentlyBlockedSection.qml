import QtQuick
import QtQuick.Layouts
import Velquist.Views

// The feed's rows under the title "Recently blocked"; nothing at all while there are none.
ColumnLayout {
    id: section
    objectName: "recentlyBlockedSection"

    property var feed: blockNoticeFeed

    visible: feed.rows.count > 0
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
            // One delegate per notice, kept while the notice stays.
            Repeater {
                model: section.feed.rows
                delegate: ColumnLayout {
                    required property var model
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
                        entry: model
                        feed: section.feed
                        Layout.fillWidth: true
                        // Follows the row's content as its notice's texts and ask state change.
                        Layout.preferredHeight: implicitHeight
                    }
                }
            }
        }
    }
}
