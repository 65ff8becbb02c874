import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// Which of four states the DNS protection is in, with the one action that fits it.
ColumnLayout {
    id: section
    objectName: "dohConfigurationSection"
    signal enableRequested()

    readonly property int setupState: views.setupState
    spacing: 16

    Card {
        Layout.fillWidth: true
        contentItem: Loader {
            sourceComponent: section.setupState === ViewTexts.Active ? activeCard
                           : section.setupState === ViewTexts.Connecting ? connectingCard
                           : section.setupState === ViewTexts.Disconnected ? disconnectedCard : requiredCard
        }
    }

    Component {
        id: activeCard
        RowLayout {
            objectName: "setupStateA"
            spacing: 16
            Rectangle {
                implicitWidth: 50
                implicitHeight: 50
                radius: 25
                color: Theme.atOpacity(Theme.green, 0.2)
                Symbol {
                    anchors.centerIn: parent
                    name: "checkmark.circle.fill"
                    pointSize: 24
                    color: Theme.green
                }
            }
            ColumnLayout {
                spacing: 4
                VText { text: "Internet Protection Active"; textStyle: "headline"; color: Theme.green }
                VText { text: "Your browsing is protected by Velquist"; textStyle: "subheadline"; color: Theme.secondary }
            }
            Item { Layout.fillWidth: true }
        }
    }

    Component {
        id: connectingCard
        RowLayout {
            objectName: "setupStateB"
            spacing: 16
            Item {
                implicitWidth: 50
                implicitHeight: 50
                BusyIndicator {
                    objectName: "connectingProgress"
                    anchors.centerIn: parent
                    width: 32
                    height: 32
                    // Spins only where someone can see it: not in a hidden or minimised window.
                    running: visible && views.isOnScreen(Window.visibility)
                }
            }
            ColumnLayout {
                spacing: 4
                VText { text: "Connecting..."; textStyle: "headline"; color: Theme.orange }
                VText { text: "Setting up DNS protection"; textStyle: "subheadline"; color: Theme.secondary }
            }
            Item { Layout.fillWidth: true }
        }
    }

    Component {
        id: disconnectedCard
        ColumnLayout {
            objectName: "setupStateC"
            spacing: 12
            RowLayout {
                spacing: Theme.defaultSpacing
                Symbol { name: "exclamationmark.triangle.fill"; pointSize: 15; color: Theme.orange }
                VText { text: "Protection Disconnected"; textStyle: "headline" }
            }
            VText {
                text: "DNS protection is configured but not currently active. Click below to reconnect."
                textStyle: "subheadline"
                color: Theme.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            BorderlessButton {
                objectName: "reconnectButton"
                Layout.fillWidth: true
                contentItem: GradientButtonLabel {
                    icon: "arrow.clockwise"
                    text: "Reconnect Protection"
                    startColor: Theme.orange
                    endColor: Theme.rgba(1.0, 0.6, 0.2)
                }
                onClicked: backgroundService.syncSettingsWithHelper()
            }
        }
    }

    Component {
        id: requiredCard
        ColumnLayout {
            objectName: "setupStateD"
            spacing: 12
            RowLayout {
                spacing: Theme.defaultSpacing
                Symbol { name: "shield.slash"; pointSize: 15; color: Theme.orange }
                VText { text: "Internet Protection Required"; textStyle: "headline" }
            }
            VText {
                objectName: "setupDescription"
                text: appState.dohConfigWarning !== "" ? appState.dohConfigWarning
                    : "Click below to enable DNS protection. You can install the Velquist Helper for automatic enforcement or configure DNS manually."
                textStyle: "subheadline"
                color: Theme.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            BorderlessButton {
                objectName: "enableProtectionButton"
                Layout.fillWidth: true
                contentItem: GradientButtonLabel {
                    icon: "shield.fill"
                    text: "Enable Internet Protection"
                }
                onClicked: section.enableRequested()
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
                    text: "This only filters DNS - your internet speed won't be affected."
                    textStyle: "caption"
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }
}
