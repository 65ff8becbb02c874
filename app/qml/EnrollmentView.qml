import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Starts the enrollment and shows its code while the parent completes it.
Pane {
    objectName: "enrollmentView"

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16

        Label {
            text: "Device Enrollment"
            font.pixelSize: 22
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Start the enrollment process to connect this device with your parent's Velquist account."
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Button {
            objectName: "startEnrollmentButton"
            text: "Start Enrollment"
            visible: appState.enrollmentCode === undefined && !appState.isLoading
            Layout.fillWidth: true
            onClicked: appState.startEnrollment(appState.getDeviceName())
        }
        Label {
            text: "Initializing enrollment..."
            visible: appState.isLoading
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "enrollmentCodeText"
            visible: appState.enrollmentCode !== undefined
            text: appState.enrollmentCode !== undefined ? appState.enrollmentCode : ""
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pixelSize: 28
            font.bold: true
            font.letterSpacing: 4
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "deviceIdText"
            visible: appState.deviceID !== ""
            text: "Device: " + appState.deviceID
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Waiting for parent to complete enrollment..."
            visible: appState.isPollingEnrollment
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "errorText"
            visible: appState.errorMessage !== undefined
            text: appState.errorMessage !== undefined ? appState.errorMessage : ""
            textFormat: Text.PlainText
            color: "red"
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
}
