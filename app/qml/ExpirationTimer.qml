import QtQuick
import QtQuick.Layouts
import Velquist.Views

// The enrollment code's countdown, red in its last minute and once expired.
Rectangle {
    id: timer
    property date expiresAt
    property string timeRemaining: ""
    property bool isExpiringSoon: false
    readonly property color tint: isExpiringSoon ? Theme.red : Theme.orange

    objectName: "expirationTimer"
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 12
    radius: 6
    color: Theme.atOpacity(tint, 0.1)

    function updateTimeRemaining() {
        const value = views.countdown(expiresAt)
        timeRemaining = value.text
        isExpiringSoon = value.isExpiringSoon
    }

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Symbol {
            name: "clock"
            pointSize: Theme.styles.caption.size + 1
            color: timer.tint
        }
        VText {
            objectName: "expirationText"
            text: "Expires in: " + timer.timeRemaining
            textStyle: "caption"
            font.weight: Font.Medium
            color: timer.tint
        }
    }
    Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: timer.updateTimeRemaining()
    }
    // Also with every publish of the state the screen shows, and at once for a new expiry.
    Connections {
        target: views
        function onPublished() { timer.updateTimeRemaining() }
    }
    onExpiresAtChanged: updateTimeRemaining()
    Component.onCompleted: updateTimeRemaining()
}
