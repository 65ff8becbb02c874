import QtQuick
import QtQuick.Controls
import Velquist.Views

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
        color: button.down ? Theme.buttonFacePressed : Theme.buttonFace
        border.color: Theme.frame
    }
}
