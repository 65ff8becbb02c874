import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Theme.js" as Theme

// One blocked notice: its title and time, its text, the request made for it, the last ask message
// and the ask control. Every text from the service is shown as plain text.
ColumnLayout {
    id: row
    objectName: "blockedEntryRow"

    property var entry
    property var feed

    readonly property string noticeId: entry.id
    // Named so that the row redraws whenever the feed's ask state changes.
    readonly property bool isAsking: feed.asking.indexOf(noticeId) >= 0
    readonly property bool showsAsk: { feed.askAvailable; feed.asking; return feed.showsAsk(entry) }
    readonly property var message: feed.messages[noticeId]
    readonly property bool showsMessage: message !== undefined && (!entry.hasRequest || entry.canAsk)

    function requestColor(status) {
        if (status === "allowed")
            return Theme.green
        if (status === "declined")
            return Theme.orange
        return Theme.secondary
    }

    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.defaultSpacing
        Symbol {
            name: "hand.raised.fill"
            pointSize: Theme.styles.subheadline.size
            color: Theme.orange
            Layout.alignment: Qt.AlignBaseline
        }
        VText {
            objectName: "noticeTitle"
            text: row.entry.title
            textStyle: "subheadline"
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBaseline
        }
        VText {
            objectName: "noticeTime"
            // The time of day only, in the user's locale.
            text: { views.now; return row.entry.at.toLocaleTimeString(Qt.locale(), Locale.ShortFormat) }
            textStyle: "caption"
            color: Theme.secondary
            Layout.alignment: Qt.AlignBaseline
        }
    }

    VText {
        objectName: "noticeBody"
        visible: row.entry.body !== ""
        text: row.entry.body
        textStyle: "caption"
        color: Theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    ColumnLayout {
        visible: row.entry.hasRequest
        spacing: 2
        Layout.fillWidth: true
        VText {
            objectName: "requestTitle"
            text: row.entry.hasRequest ? row.entry.requestTitle : ""
            textStyle: "caption"
            font.weight: Font.DemiBold
            color: row.requestColor(row.entry.requestStatus)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        VText {
            objectName: "requestBody"
            visible: row.entry.hasRequest && row.entry.requestBody !== ""
            text: row.entry.hasRequest ? row.entry.requestBody : ""
            textStyle: "caption"
            color: Theme.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    VText {
        objectName: "askMessage"
        visible: row.showsMessage
        text: row.message !== undefined ? row.message : ""
        textStyle: "caption"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    BusyIndicator {
        objectName: "askProgress"
        visible: row.isAsking
        running: visible && views.isOnScreen(Window.visibility)
        // The platform's indeterminate indicator, scaled to 0.6 around its centre in a 16-point line.
        implicitHeight: 32
        implicitWidth: 32
        scale: 0.6
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredHeight: 16
    }

    BorderlessButton {
        objectName: "askParentButton"
        visible: !row.isAsking && row.showsAsk
        contentItem: IconTextLabel {
            icon: "questionmark.circle"
            text: "Ask a parent"
            textStyle: "caption"
        }
        onClicked: row.feed.ask(row.noticeId)
    }
}
