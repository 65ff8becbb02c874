import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// One blocked notice: its title and time, its text, the request made for it, the last ask message
// and the ask control. Every text from the service is shown as plain text. A column rather than a
// layout: it places its lines again whenever a wrapped text's height follows a change of width.
Column {
    id: row
    objectName: "blockedEntryRow"

    // The row's values (see RecentlyBlockedRows), updated in place while its notice stays.
    property var entry
    property var feed

    readonly property string noticeId: entry.noticeId
    readonly property bool isAsking: entry.asking
    readonly property bool showsAsk: entry.showsAsk
    readonly property bool showsMessage: entry.hasMessage && (!entry.hasRequest || entry.canAsk)

    function requestColor(status) {
        if (status === "allowed")
            return Theme.green
        if (status === "declined")
            return Theme.orange
        return Theme.secondary
    }

    spacing: 6

    RowLayout {
        width: row.width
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
            wrapMode: Text.Wrap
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
        width: row.width
    }

    Column {
        visible: row.entry.hasRequest
        spacing: 2
        width: row.width
        VText {
            objectName: "requestTitle"
            text: row.entry.requestTitle
            textStyle: "caption"
            font.weight: Font.DemiBold
            color: row.requestColor(row.entry.requestStatus)
            wrapMode: Text.Wrap
            width: parent.width
        }
        VText {
            objectName: "requestBody"
            visible: row.entry.hasRequest && row.entry.requestBody !== ""
            text: row.entry.requestBody
            textStyle: "caption"
            color: Theme.secondary
            wrapMode: Text.Wrap
            width: parent.width
        }
    }

    VText {
        objectName: "askMessage"
        visible: row.showsMessage
        text: row.entry.message
        textStyle: "caption"
        wrapMode: Text.Wrap
        width: row.width
    }

    BusyIndicator {
        objectName: "askProgress"
        visible: row.isAsking
        running: visible && views.isOnScreen(Window.visibility)
        // The platform's indeterminate indicator, scaled to 0.6 around its centre in a 16-point line.
        implicitHeight: 32
        implicitWidth: 32
        scale: 0.6
        height: 16
        anchors.horizontalCenter: parent.horizontalCenter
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
