import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// The settings sheet: what the device knows about itself, its protection, and the actions copy,
// force sync and reset.
Item {
    id: settings
    objectName: "settingsView"
    signal done()
    property bool showResetConfirmation: false

    implicitWidth: 440
    implicitHeight: 520
    width: 440
    height: 520

    function reset() {
        backgroundService.stopServices()
        appState.clearEnrollment()
        settings.done()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.defaultPadding
            VText { text: "Settings"; textStyle: "headline" }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "doneButton"
                text: "Done"
                onClicked: settings.done()
            }
        }
        Divider {}
        ScrollArea {
            id: scroll
            objectName: "settingsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            inset: Theme.defaultPadding
            column: sections

            ColumnLayout {
                id: sections
                spacing: 20

                SettingsPanel {
                    objectName: "deviceInformationSection"
                    title: "Device Information"
                    Layout.fillWidth: true
                    StatusRow {
                        objectName: "deviceIDRow"
                        icon: "desktopcomputer"
                        label: "Device ID"
                        value: views.shortDeviceID
                    }
                    Divider {}
                    StatusRow {
                        objectName: "statusRow"
                        icon: "checkmark.circle.fill"
                        iconColor: Theme.green
                        label: "Status"
                        value: "Enrolled"
                        valueColor: Theme.green
                    }
                    Divider {}
                    StatusRow {
                        objectName: "serverConnectionRow"
                        icon: "wifi"
                        iconColor: appState.isConnectedToServer ? Theme.green : Theme.orange
                        label: "Server Connection"
                        value: appState.isConnectedToServer ? "Connected" : "Disconnected"
                        valueColor: iconColor
                    }
                }

                SettingsPanel {
                    objectName: "internetProtectionSection"
                    title: "Internet Protection"
                    Layout.fillWidth: true
                    StatusRow {
                        objectName: "dnsStatusRow"
                        icon: appState.isDoHValid ? "checkmark.shield.fill" : "shield.slash"
                        iconColor: appState.isDoHValid ? Theme.green : Theme.orange
                        label: "DNS Status"
                        value: appState.isDoHValid ? "Active" : "Not Configured"
                        valueColor: iconColor
                    }
                    Divider {}
                    StatusRow {
                        objectName: "helperRow"
                        icon: "gear"
                        label: "Helper Daemon"
                        value: backgroundService.isHelperRunning ? "Running" : "Not Installed"
                        valueStyle: "caption"
                    }
                    Divider {}
                    EndpointEntry {
                        objectName: "endpointEntry"
                        label: "DoH Endpoint"
                        value: appState.dohEndpoint
                    }
                    Divider {
                        objectName: "baseUrlDivider"
                        visible: appState.dohBaseUrl !== ""
                    }
                    EndpointEntry {
                        objectName: "baseUrlEntry"
                        visible: appState.dohBaseUrl !== ""
                        label: "DoH Base URL"
                        value: appState.dohBaseUrl
                    }
                    Divider {}
                    BorderlessButton {
                        objectName: "copyEndpointButton"
                        contentItem: IconTextLabel { icon: "doc.on.doc"; text: "Copy DoH Endpoint" }
                        onClicked: views.copyEndpoint()
                    }
                }

                SettingsPanel {
                    objectName: "actionsSection"
                    title: "Actions"
                    Layout.fillWidth: true
                    BorderlessButton {
                        objectName: "forceSyncButton"
                        contentItem: IconTextLabel { icon: "arrow.clockwise"; text: "Force Sync" }
                        onClicked: {
                            backgroundService.performImmediateCheckin()
                            backgroundService.performImmediateDoHVerification()
                        }
                    }
                    Divider {}
                    BorderlessButton {
                        objectName: "resetEnrollmentButton"
                        contentItem: IconTextLabel {
                            icon: "arrow.counterclockwise"
                            text: "Reset Enrollment"
                            color: Theme.red
                        }
                        onClicked: settings.showResetConfirmation = true
                    }
                }
            }
        }
    }

    AlertDialog {
        objectName: "resetAlert"
        shown: settings.showResetConfirmation
        title: "Reset Enrollment?"
        message: "This will remove this device from parental monitoring. You will need to enroll again."
        acceptText: "Reset"
        destructive: true
        hasCancel: true
        onCancelled: settings.showResetConfirmation = false
        onAccepted: {
            settings.showResetConfirmation = false
            settings.reset()
        }
    }
}
