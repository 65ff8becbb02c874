import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// How to turn protection on for this Mac: install the helper daemon, or set the DNS server by
// hand; then the endpoint with a copy button, and a note to ask a parent.
Item {
    id: instructions
    objectName: "instructionsView"
    signal done()

    implicitWidth: 480
    implicitHeight: 560
    width: 480
    height: 560

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.defaultPadding
            VText { text: "Setup Instructions"; textStyle: "headline" }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "doneButton"
                text: "Done"
                onClicked: instructions.done()
            }
        }
        Divider {}
        ScrollArea {
            id: scroll
            objectName: "instructionsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            inset: Theme.defaultPadding
            column: sections

            ColumnLayout {
                id: sections
                spacing: 24

                // a. Introduction.
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    RowLayout {
                        spacing: Theme.defaultSpacing
                        Symbol { name: "lock.fill"; pointSize: 32; color: Theme.blue }
                        VText { text: "Configure Internet Protection"; font.pixelSize: 22; font.bold: true }
                    }
                    VText {
                        text: "Velquist can protect this Mac using DNS filtering via the helper daemon or manual DNS configuration."
                        textStyle: "subheadline"
                        color: Theme.secondary
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                // b. Helper card.
                Card {
                    objectName: "helperCard"
                    Layout.fillWidth: true
                    contentItem: ColumnLayout {
                        spacing: 12
                        RowLayout {
                            spacing: Theme.defaultSpacing
                            Symbol { name: "wand.and.stars"; pointSize: 15; color: Theme.blue }
                            VText { text: "Helper Daemon (Recommended)"; textStyle: "headline" }
                        }
                        VText {
                            text: "Install the Velquist Helper for automatic DNS enforcement and tamper protection."
                            textStyle: "subheadline"
                            color: Theme.secondary
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Rectangle {
                            objectName: "helperInstalledBox"
                            visible: backgroundService.isHelperRunning
                            Layout.fillWidth: true
                            implicitHeight: installedRow.implicitHeight + 2 * Theme.defaultPadding
                            radius: 8
                            color: Theme.atOpacity(Theme.green, 0.1)
                            RowLayout {
                                id: installedRow
                                x: Theme.defaultPadding
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 8
                                Symbol { name: "checkmark.circle.fill"; pointSize: 13; color: Theme.green }
                                VText { text: "Helper is installed and running"; textStyle: "subheadline"; color: Theme.green }
                            }
                        }
                        Rectangle {
                            objectName: "helperInstallBox"
                            visible: !backgroundService.isHelperRunning
                            Layout.fillWidth: true
                            implicitHeight: installColumn.implicitHeight + 2 * Theme.defaultPadding
                            radius: 8
                            color: Theme.atOpacity(Theme.blue, 0.05)
                            ColumnLayout {
                                id: installColumn
                                x: Theme.defaultPadding
                                y: Theme.defaultPadding
                                width: parent.width - 2 * Theme.defaultPadding
                                spacing: 8
                                VText { text: "To install the Velquist Helper:"; textStyle: "caption"; font.weight: Font.Medium }
                                ColumnLayout {
                                    spacing: 0
                                    Layout.fillWidth: true
                                    Layout.leftMargin: -Theme.defaultPadding
                                    Layout.rightMargin: -Theme.defaultPadding
                                    MacInstructionStep { number: 1; title: "Open Terminal"; description: "Open Terminal from Applications > Utilities"; isLast: false }
                                    MacInstructionStep { number: 2; title: "Navigate to Helper"; description: "Navigate to the VelquistHelper directory"; isLast: false }
                                    MacInstructionStep { number: 3; title: "Run Installer"; description: "Run: sudo ./scripts/install.sh"; isLast: false }
                                    MacInstructionStep { number: 4; title: "Enter Password"; description: "Enter your administrator password when prompted"; isLast: true }
                                }
                            }
                        }
                        RowLayout {
                            spacing: 8
                            Layout.topMargin: 4
                            Layout.fillWidth: true
                            Symbol {
                                name: "info.circle"
                                pointSize: Theme.styles.caption.size + 1
                                color: Theme.blue
                                Layout.alignment: Qt.AlignTop
                            }
                            VText {
                                text: "The helper runs as a system service and provides automatic DNS enforcement, tamper detection, and firewall rules."
                                textStyle: "caption"
                                color: Theme.secondary
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }

                // c. Divider with "OR".
                RowLayout {
                    objectName: "orDivider"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    spacing: Theme.defaultSpacing
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.atOpacity(Theme.secondary, 0.3) }
                    VText { text: "OR"; textStyle: "caption"; color: Theme.secondary }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.atOpacity(Theme.secondary, 0.3) }
                }

                // d.
                VText { text: "Manual Setup (Advanced)"; textStyle: "headline" }

                // e. Steps card.
                Card {
                    objectName: "manualStepsCard"
                    Layout.fillWidth: true
                    padding: 0
                    contentItem: ColumnLayout {
                        spacing: 0
                        MacInstructionStep { number: 1; title: "Open System Settings"; description: "Go to System Settings (or System Preferences on older macOS)"; isLast: false }
                        MacInstructionStep { number: 2; title: "Select Network"; description: "Click on \"Network\" in the sidebar"; isLast: false }
                        MacInstructionStep { number: 3; title: "Select Connection"; description: "Select your active network (Wi-Fi or Ethernet)"; isLast: false }
                        MacInstructionStep { number: 4; title: "Open DNS Settings"; description: "Click \"Details\" then \"DNS\" tab"; isLast: false }
                        MacInstructionStep {
                            objectName: "addDNSServerStep"
                            number: 5
                            title: "Add DNS Server"
                            // Follows the address each time the state changes.
                            description: { appState.dohEndpoint; appState.dohBaseUrl; return "Click \"+\" and add: " + appState.getDNSServerAddress() }
                            isLast: false
                        }
                        MacInstructionStep { number: 6; title: "Remove Others"; description: "Remove any other DNS servers"; isLast: false }
                        MacInstructionStep { number: 7; title: "Apply Changes"; description: "Click \"OK\" to apply the changes"; isLast: true }
                    }
                }

                // f. Endpoint card.
                Card {
                    objectName: "endpointCard"
                    Layout.fillWidth: true
                    contentItem: ColumnLayout {
                        spacing: 12
                        VText { text: "Your DoH Endpoint"; textStyle: "headline" }
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: endpointText.implicitHeight + 2 * Theme.defaultPadding
                            radius: 12
                            color: Theme.atOpacity(Theme.controlBackground, 0.5)
                            VText {
                                id: endpointText
                                objectName: "endpointText"
                                x: Theme.defaultPadding
                                width: parent.width - 2 * Theme.defaultPadding
                                anchors.verticalCenter: parent.verticalCenter
                                text: appState.dohEndpoint
                                font.family: "monospace"
                                font.pixelSize: 12
                                wrapMode: Text.WrapAnywhere
                            }
                        }
                        BorderlessButton {
                            objectName: "copyToClipboardButton"
                            Layout.fillWidth: true
                            contentItem: GradientButtonLabel { icon: "doc.on.doc"; text: "Copy to Clipboard" }
                            onClicked: views.copyEndpoint()
                        }
                    }
                }

                // g. Note.
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: noteRow.implicitHeight + 2 * Theme.defaultPadding
                    radius: 12
                    color: Theme.atOpacity(Theme.blue, 0.1)
                    RowLayout {
                        id: noteRow
                        x: Theme.defaultPadding
                        y: Theme.defaultPadding
                        width: parent.width - 2 * Theme.defaultPadding
                        spacing: 12
                        Symbol { name: "info.circle.fill"; pointSize: 15; color: Theme.blue; Layout.alignment: Qt.AlignTop }
                        VText {
                            text: "For system-wide DNS protection, install the Velquist Helper daemon. Contact your parent for more information."
                            textStyle: "caption"
                            color: Theme.secondary
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }
}
