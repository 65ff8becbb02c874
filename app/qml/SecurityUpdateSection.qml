import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// How far the request-signing upgrade has come, and the service's page that shows this device is
// filtered.
ColumnLayout {
    id: section
    objectName: "securityUpdateSection"
    readonly property string checkURL: views.checkURL
    spacing: 12

    VText {
        text: "Security Update"
        textStyle: "headline"
        color: Theme.secondary
    }
    Card {
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.defaultSpacing
                Item {
                    implicitWidth: 30
                    implicitHeight: 18
                    Symbol {
                        objectName: "upgradeStatusIcon"
                        anchors.centerIn: parent
                        name: views.upgradeStatusIcon
                        pointSize: 17
                        color: appState.upgradeState === "upgraded" ? Theme.green : Theme.orange
                    }
                }
                VText {
                    objectName: "upgradeStatusText"
                    text: views.upgradeStatusText
                }
                Item { Layout.fillWidth: true }
            }
            Divider {}
            BorderlessButton {
                objectName: "testProtectionButton"
                Layout.alignment: Qt.AlignHCenter
                enabled: section.checkURL !== ""
                contentItem: IconTextLabel {
                    icon: "checkmark.shield"
                    text: "Test my protection"
                }
                onClicked: views.openCheckURL()
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Symbol {
                    name: "info.circle"
                    pointSize: Theme.styles.caption.size + 1
                    color: Theme.blue
                    Layout.alignment: Qt.AlignTop
                }
                VText {
                    text: "Open this on the child's device to confirm Velquist is filtering it."
                    textStyle: "caption"
                    color: Theme.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }
}
