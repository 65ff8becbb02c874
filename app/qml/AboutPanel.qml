import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The standard About panel: name, version and credits.
ApplicationWindow {
    objectName: "aboutPanel"
    title: "About Velquist Child"
    flags: Qt.Dialog
    width: 320
    height: 200

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 8

        Label {
            objectName: "aboutName"
            text: scene.applicationName
            font.bold: true
            font.pixelSize: 18
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "aboutVersion"
            text: scene.applicationVersion
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "aboutCredits"
            text: scene.credits
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
