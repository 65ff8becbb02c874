import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// A modal alert over the window: a title, a message and its buttons. It shows while `shown` is
// true and closes only through its buttons, which report what was chosen.
Popup {
    id: alert
    property bool shown: false
    property string title
    property string message
    property string acceptText: "OK"
    property bool destructive: false
    property bool hasCancel: false

    signal accepted()
    signal cancelled()

    visible: shown
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 260
    padding: 20
    background: Rectangle {
        radius: 10
        color: Theme.alertBackground
        border.color: Theme.frame
    }

    contentItem: ColumnLayout {
        spacing: 10
        VText {
            objectName: "alertTitle"
            text: alert.title
            textStyle: "headline"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        VText {
            objectName: "alertMessage"
            text: alert.message
            textStyle: "subheadline"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Layout.topMargin: 6
            PushButton {
                objectName: "alertCancelButton"
                visible: alert.hasCancel
                text: "Cancel"
                Layout.fillWidth: true
                onClicked: alert.cancelled()
            }
            AbstractButton {
                id: acceptButton
                objectName: "alertAcceptButton"
                text: alert.acceptText
                Layout.fillWidth: true
                implicitHeight: acceptLabel.implicitHeight + 8
                contentItem: VText {
                    id: acceptLabel
                    text: acceptButton.text
                    color: alert.destructive ? Theme.red : "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 5
                    color: alert.destructive ? Theme.buttonFace : Theme.blue
                    border.color: alert.destructive ? Theme.frame : "transparent"
                    opacity: acceptButton.down ? 0.8 : 1
                }
                onClicked: alert.accepted()
            }
        }
    }
}
