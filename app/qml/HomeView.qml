import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// The enrolled device at a glance: whether it is protected, each protection layer, the recently
// blocked sites, what is left to set up, the security update and the last check-in.
Rectangle {
    id: home
    objectName: "homeView"

    property bool showSettings: false
    property bool showDoHInstructions: false
    property bool isPulsing: false

    readonly property bool isActuallyProtected: views.isActuallyProtected
    readonly property color accent: isActuallyProtected ? Theme.green : Theme.orange

    implicitWidth: 480
    implicitHeight: 620
    color: Theme.windowBackground

    // Each showing starts the heartbeat, fetches the device status and starts the services: once
    // when the screen is made in a window already shown, then whenever its window is shown again.
    // A window made hidden and shown at once comes on screen once, at its showing.
    function appeared() {
        views.homeAppeared()
    }
    Component.onCompleted: {
        if (home.Window.window && home.Window.window.visible)
            appeared()
    }
    Connections {
        target: home.Window.window
        function onVisibleChanged() {
            if (home.Window.window.visible)
                home.appeared()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            Item { Layout.fillWidth: true }
            BorderlessButton {
                objectName: "settingsButton"
                contentItem: Symbol {
                    name: "gear"
                    pointSize: 18
                    color: Theme.secondary
                }
                ToolTip.visible: hovered
                ToolTip.text: "Settings"
                onClicked: home.showSettings = true
            }
        }

        ScrollArea {
            id: scroll
            objectName: "homeScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            inset: Theme.defaultPadding
            column: sections

            ColumnLayout {
                id: sections
                spacing: 24

                // Header.
                ColumnLayout {
                    objectName: "headerSection"
                    spacing: 16
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 20
                    Layout.bottomMargin: 10
                    Item {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 100
                        implicitHeight: 100
                        BoxShadow {
                            anchors.centerIn: parent
                            width: 100 + 2 * margin()
                            height: 100 + 2 * margin()
                            color: Theme.atOpacity(Theme.blue, 0.3)
                            radius: 10
                            offsetY: 5
                            cornerRadius: 22
                        }
                        SystemImage {
                            anchors.fill: parent
                            name: "VelquistLogo"
                            clipRadius: 22
                        }
                    }
                    VText {
                        text: "Velquist Child"
                        font.pixelSize: 22
                        font.bold: true
                        Layout.alignment: Qt.AlignHCenter
                    }
                    VText {
                        text: "Your internet is being monitored for safety"
                        textStyle: "subheadline"
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                    }
                }

                // Protection status card.
                Card {
                    objectName: "protectionStatusCard"
                    Layout.fillWidth: true
                    padding: 24
                    radius: 20
                    shadowColor: Qt.rgba(0, 0, 0, 0.08)
                    shadowRadius: 12
                    shadowY: 6
                    contentItem: ColumnLayout {
                        spacing: 20
                        Item {
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 120
                            implicitHeight: 120
                            Rectangle {
                                anchors.fill: parent
                                radius: 60
                                gradient: Gradient {
                                    GradientStop { position: 0; color: Theme.atOpacity(home.accent, 0.3) }
                                    GradientStop { position: 1; color: Theme.atOpacity(home.accent, 0.1) }
                                }
                            }
                            Rectangle {
                                id: ring
                                anchors.fill: parent
                                radius: 60
                                color: "transparent"
                                border.color: home.accent
                                border.width: 3
                                SequentialAnimation {
                                    objectName: "pulse"
                                    // Only while someone can see it: not in a hidden or minimised window.
                                    running: home.isPulsing && views.isOnScreen(home.Window.visibility)
                                    loops: Animation.Infinite
                                    ParallelAnimation {
                                        NumberAnimation { target: ring; property: "scale"; from: 1.0; to: 1.1; duration: 1500; easing.type: Easing.InOutQuad }
                                        NumberAnimation { target: ring; property: "opacity"; from: 1.0; to: 0.6; duration: 1500; easing.type: Easing.InOutQuad }
                                    }
                                    ParallelAnimation {
                                        NumberAnimation { target: ring; property: "scale"; from: 1.1; to: 1.0; duration: 1500; easing.type: Easing.InOutQuad }
                                        NumberAnimation { target: ring; property: "opacity"; from: 0.6; to: 1.0; duration: 1500; easing.type: Easing.InOutQuad }
                                    }
                                }
                            }
                            Symbol {
                                objectName: "protectionShield"
                                anchors.centerIn: parent
                                width: 50
                                height: 50
                                name: home.isActuallyProtected ? "shield.fill" : "shield.slash"
                                color: home.accent
                            }
                            Component.onCompleted: home.isPulsing = true
                        }
                        ColumnLayout {
                            spacing: 8
                            Layout.fillWidth: true
                            VText {
                                objectName: "protectionTitle"
                                text: views.protectionTitle
                                font.pixelSize: 22
                                font.bold: true
                                color: home.accent
                                Layout.alignment: Qt.AlignHCenter
                            }
                            VText {
                                objectName: "protectionSubtitle"
                                text: views.protectionSubtitle
                                textStyle: "subheadline"
                                color: Theme.secondary
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }

                // Status cards.
                ColumnLayout {
                    objectName: "statusCardsSection"
                    spacing: 12
                    Layout.fillWidth: true
                    ChildStatusCard {
                        objectName: "serverConnectionCard"
                        Layout.fillWidth: true
                        title: "Server Connection"
                        value: appState.isConnectedToServer ? "Connected" : "Disconnected"
                        icon: "wifi"
                        isPositive: appState.isConnectedToServer
                    }
                    ChildStatusCard {
                        objectName: "internetProtectionCard"
                        Layout.fillWidth: true
                        title: "Internet Protection"
                        value: views.dnsStatusValue
                        icon: "lock.fill"
                        isPositive: appState.isDoHValid
                    }
                    ChildStatusCard {
                        objectName: "systemDNSCard"
                        Layout.fillWidth: true
                        title: "System DNS Protection"
                        value: views.systemDNSStatusValue
                        icon: "shield.lefthalf.filled"
                        isPositive: backgroundService.isDNSExtensionEnabled
                    }
                }

                RecentlyBlockedSection {
                    Layout.fillWidth: true
                }

                ProtectionSetupSection {
                    Layout.fillWidth: true
                    onEnableRequested: home.showDoHInstructions = true
                }

                SecurityUpdateSection {
                    Layout.fillWidth: true
                }

                // Last check-in.
                Card {
                    objectName: "lastCheckinSection"
                    visible: views.lastCheckinText !== ""
                    Layout.fillWidth: true
                    radius: 12
                    hasShadow: false
                    contentItem: RowLayout {
                        spacing: Theme.defaultSpacing
                        Symbol {
                            name: "clock"
                            pointSize: 13
                            color: Theme.secondary
                        }
                        VText {
                            objectName: "lastCheckinText"
                            text: views.lastCheckinText
                            textStyle: "caption"
                            color: Theme.secondary
                        }
                        Item { Layout.fillWidth: true }
                        BorderlessButton {
                            objectName: "refreshButton"
                            contentItem: VText {
                                text: "Refresh"
                                textStyle: "caption"
                                color: Theme.blue
                            }
                            onClicked: backgroundService.performImmediateCheckin()
                        }
                    }
                }
            }
        }
    }

    Sheet {
        objectName: "settingsSheet"
        width: 440
        height: 520
        shown: home.showSettings
        content: ChildSettingsView {
            onDone: home.showSettings = false
        }
    }

    Sheet {
        objectName: "instructionsSheet"
        width: 480
        height: 560
        shown: home.showDoHInstructions
        content: DoHInstructionsView {
            onDone: home.showDoHInstructions = false
        }
    }
}
