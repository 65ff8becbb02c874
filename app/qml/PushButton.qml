import QtQuick
import QtQuick.Controls
import "Theme.js" as Theme

// The default bordered button.
AbstractButton {
    id: button
    padding: 4
    leftPadding: 12
    rightPadding: 12
    implicitWidth: label.implicitWidth + leftPadding + rightPadding
    implicitHeight: label.implicitHeight + topPadding + bottomPadding
    contentItem: VText {
        id: label
        text: button.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 5
        color: button.down ? "#e0e0e0" : "white"
        border.color: Qt.rgba(0, 0, 0, 0.18)
    }
}
