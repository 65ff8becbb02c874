import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The enrolled device's state at a glance.
Pane {
    objectName: "homeView"

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12

        Label {
            text: "Velquist Child"
            font.pixelSize: 22
            font.bold: true
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Your internet is being monitored for safety"
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "deviceIdText"
            text: "Device: " + appState.deviceID
            textFormat: Text.PlainText
        }
        Label {
            text: "Server: " + (appState.isConnectedToServer ? "Connected" : "Disconnected")
        }
        Label {
            text: "DNS Filter: " + (appState.isDoHValid ? "Active" : "Not Configured")
        }
        Label {
            text: "Background Services: " + (backgroundService.isRunning ? "Running" : "Stopped")
        }
        Label {
            text: "Last check-in: " + (appState.lastCheckinTime !== undefined
                                       ? appState.lastCheckinTime.toLocaleTimeString(Locale.ShortFormat)
                                       : "Never")
        }
    }
}
