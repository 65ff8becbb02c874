import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Velquist.Views

// Starts the enrollment, shows its code as text and as a QR code while the parent completes it,
// and reports enrollment errors.
Item {
    id: enrollment
    objectName: "enrollmentView"

    // The rendered QR code's image source; empty while there is none.
    property string qrCodeImage: ""
    // "initial", "loading" or "qrCode": loading wins over a code that is still present.
    readonly property string cardState: appState.isLoading ? "loading"
                                      : (appState.enrollmentCode !== undefined ? "qrCode" : "initial")

    implicitWidth: 480
    implicitHeight: 580
    width: 480
    height: 580

    function startEnrollment() {
        appState.startEnrollment(views.deviceName())
    }

    function generateQRCode() {
        if (appState.enrollmentCode === undefined)
            return
        qrCodeImage = views.generateQRCode(appState.enrollmentCode, appState.deviceID)
    }

    function cancelEnrollment() {
        appState.stopEnrollmentPolling()
        appState.enrollmentCode = undefined
        appState.enrollmentExpiresAt = undefined
        qrCodeImage = ""
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: enrollment.width; y2: enrollment.height
                GradientStop { position: 0.0; color: Qt.rgba(0.1, 0.4, 0.8, 1) }
                GradientStop { position: 0.5; color: Qt.rgba(0.2, 0.6, 0.9, 1) }
                GradientStop { position: 1.0; color: Qt.rgba(0.3, 0.7, 1.0, 1) }
            }
            startX: 0; startY: 0
            PathLine { x: enrollment.width; y: 0 }
            PathLine { x: enrollment.width; y: enrollment.height }
            PathLine { x: 0; y: enrollment.height }
            PathLine { x: 0; y: 0 }
        }
    }

    // At least 40 free above and below the content, 24 at the sides.
    ScrollArea {
        id: scroll
        objectName: "enrollmentScroll"
        anchors.fill: parent
        inset: 40
        sideInset: 24
        column: enrollmentColumn

        ColumnLayout {
            id: enrollmentColumn
            spacing: 32

            // Logo over a soft white glow.
            Item {
                objectName: "logoSection"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 140
                implicitHeight: 140
                BoxShadow {
                    anchors.centerIn: parent
                    width: 140 + 2 * margin()
                    height: 140 + 2 * margin()
                    color: Qt.rgba(1, 1, 1, 0.2)
                    radius: 10
                    offsetY: 0
                    cornerRadius: 70
                }
                BoxShadow {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 0
                    width: 120 + 2 * margin()
                    height: 120 + 2 * margin()
                    color: Qt.rgba(0, 0, 0, 0.3)
                    radius: 10
                    offsetY: 5
                    cornerRadius: 60
                }
                SystemImage {
                    objectName: "logo"
                    anchors.centerIn: parent
                    width: 120
                    height: 120
                    name: "VelquistLogo"
                    clipRadius: 60
                }
            }

            ColumnLayout {
                objectName: "enrollmentTitles"
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                VText {
                    text: "Velquist Child"
                    font.pixelSize: 32
                    font.bold: true
                    color: "white"
                    Layout.alignment: Qt.AlignHCenter
                }
                VText {
                    text: "Secure Internet for Kids"
                    textStyle: "title3"
                    color: Qt.rgba(1, 1, 1, 0.9)
                    Layout.alignment: Qt.AlignHCenter
                }
            }

            Card {
                objectName: "enrollmentCard"
                Layout.fillWidth: true
                padding: 28
                radius: 24
                shadowColor: Qt.rgba(0, 0, 0, 0.15)
                shadowRadius: 20
                shadowY: 10

                contentItem: Loader {
                    sourceComponent: enrollment.cardState === "loading" ? loadingState
                                   : enrollment.cardState === "qrCode" ? qrCodeState : initialState
                }
            }

        }
    }

    Component {
        id: initialState
        ColumnLayout {
            objectName: "initialState"
            spacing: 20

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 80
                implicitHeight: 80
                radius: 40
                gradient: Gradient {
                    GradientStop { position: 0; color: Theme.atOpacity(Theme.gradientStart, 0.2) }
                    GradientStop { position: 1; color: Theme.atOpacity(Theme.gradientEnd, 0.1) }
                }
                Symbol {
                    anchors.centerIn: parent
                    name: "qrcode.viewfinder"
                    pointSize: 36
                    color: Theme.gradientStart
                }
            }
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                VText {
                    text: "Device Enrollment"
                    font.pixelSize: 22
                    font.bold: true
                    Layout.alignment: Qt.AlignHCenter
                }
                VText {
                    text: "Start the enrollment process to connect this device with your parent's Velquist account."
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            ColumnLayout {
                spacing: 12
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                ChildFeatureRow { icon: "checkmark.shield"; text: "Safe browsing protection" }
                ChildFeatureRow { icon: "eye.fill"; text: "Activity monitoring" }
                ChildFeatureRow { icon: "clock.fill"; text: "Screen time management" }
            }
            Item {
                Layout.fillWidth: true
                implicitHeight: startButton.implicitHeight
                BoxShadow {
                    x: -margin()
                    y: -margin()
                    width: parent.width + 2 * margin()
                    height: parent.height + 2 * margin()
                    color: Theme.atOpacity(Theme.blue, 0.4)
                    radius: 8
                    offsetY: 4
                    cornerRadius: 12
                }
                BorderlessButton {
                    id: startButton
                    objectName: "startEnrollmentButton"
                    anchors.fill: parent
                    focusPolicy: Qt.StrongFocus
                    contentItem: GradientButtonLabel {
                        icon: "qrcode"
                        text: "Start Enrollment"
                        iconSize: 20
                        rowSpacing: 12
                    }
                    onClicked: enrollment.startEnrollment()
                }
            }
        }
    }

    Component {
        id: loadingState
        ColumnLayout {
            objectName: "loadingState"
            spacing: 20
            Item { Layout.preferredHeight: 40 - 20 }
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 60
                implicitHeight: 60
                Shape {
                    anchors.fill: parent
                    ShapePath {
                        strokeColor: Theme.atOpacity(Theme.blue, 0.2)
                        strokeWidth: 4
                        fillColor: "transparent"
                        PathAngleArc { centerX: 30; centerY: 30; radiusX: 28; radiusY: 28; startAngle: 0; sweepAngle: 360 }
                    }
                }
                Canvas {
                    id: arc
                    anchors.fill: parent
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        const gradient = ctx.createLinearGradient(0, 30, 60, 30)
                        gradient.addColorStop(0, Theme.gradientStart)
                        gradient.addColorStop(1, Theme.gradientEnd)
                        ctx.strokeStyle = gradient
                        ctx.lineWidth = 4
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        // 70 % of the ring, from the top.
                        ctx.arc(30, 30, 28, -Math.PI / 2, -Math.PI / 2 + 0.7 * 2 * Math.PI, false)
                        ctx.stroke()
                    }
                    RotationAnimation on rotation {
                        objectName: "spinnerTurn"
                        from: 0
                        to: 360
                        duration: 1000
                        loops: Animation.Infinite
                        running: appState.isLoading && views.isOnScreen(arc.Window.visibility)
                    }
                }
            }
            VText {
                text: "Initializing enrollment..."
                textStyle: "headline"
                Layout.alignment: Qt.AlignHCenter
            }
            VText {
                text: "Please wait while we set up your device"
                textStyle: "subheadline"
                color: Theme.secondary
                Layout.alignment: Qt.AlignHCenter
            }
            Item { Layout.preferredHeight: 40 - 20 }
        }
    }

    Component {
        id: qrCodeState
        ColumnLayout {
            objectName: "qrCodeState"
            spacing: 24
            Component.onCompleted: enrollment.generateQRCode()

            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                VText {
                    text: "Scan QR Code"
                    font.pixelSize: 22
                    font.bold: true
                    Layout.alignment: Qt.AlignHCenter
                }
                VText {
                    text: "Ask your parent to scan this code using the Velquist Parent app"
                    textStyle: "subheadline"
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            Card {
                Layout.alignment: Qt.AlignHCenter
                fill: "white"
                padding: 16
                radius: 16
                shadowColor: Qt.rgba(0, 0, 0, 0.1)
                shadowRadius: 10
                shadowY: 5
                contentItem: Item {
                    implicitWidth: 200
                    implicitHeight: 200
                    Image {
                        objectName: "qrCodeImage"
                        anchors.fill: parent
                        visible: enrollment.qrCodeImage !== ""
                        source: enrollment.qrCodeImage
                        smooth: false
                        mipmap: false
                        cache: false
                        fillMode: Image.Stretch
                    }
                    Symbol {
                        objectName: "qrCodePlaceholder"
                        anchors.fill: parent
                        visible: enrollment.qrCodeImage === ""
                        name: "qrcode"
                        color: Theme.gray
                    }
                }
            }
            Rectangle {
                objectName: "enrollmentCodeBox"
                visible: appState.enrollmentCode !== undefined
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: codeColumn.implicitWidth + 2 * Theme.defaultPadding
                implicitHeight: codeColumn.implicitHeight + 2 * Theme.defaultPadding
                radius: 12
                color: Theme.atOpacity(Theme.controlBackground, 0.5)
                ColumnLayout {
                    id: codeColumn
                    anchors.centerIn: parent
                    spacing: 8
                    VText {
                        text: "Enrollment Code"
                        textStyle: "caption"
                        color: Theme.secondary
                        Layout.alignment: Qt.AlignHCenter
                    }
                    VText {
                        objectName: "enrollmentCodeText"
                        text: appState.enrollmentCode !== undefined ? appState.enrollmentCode : ""
                        font.family: "monospace"
                        font.pixelSize: 28
                        font.bold: true
                        font.letterSpacing: 4
                        color: Theme.gradientStart
                        Layout.alignment: Qt.AlignHCenter
                    }
                }
            }
            Rectangle {
                objectName: "waitingRow"
                visible: appState.isPollingEnrollment
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: waitingContent.implicitWidth + 2 * Theme.defaultPadding
                implicitHeight: waitingContent.implicitHeight + 2 * Theme.defaultPadding
                radius: 12
                color: Theme.atOpacity(Theme.blue, 0.1)
                RowLayout {
                    id: waitingContent
                    anchors.centerIn: parent
                    spacing: 12
                    ChildLoadingDots {}
                    VText {
                        text: "Waiting for parent to complete enrollment..."
                        textStyle: "subheadline"
                        color: Theme.secondary
                    }
                }
            }
            Loader {
                Layout.alignment: Qt.AlignHCenter
                active: appState.enrollmentExpiresAt !== undefined
                visible: active
                sourceComponent: ExpirationTimer {
                    expiresAt: appState.enrollmentExpiresAt
                }
            }
            BorderlessButton {
                objectName: "cancelButton"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                contentItem: VText {
                    text: "Cancel"
                    textStyle: "subheadline"
                    color: Theme.secondary
                }
                onClicked: enrollment.cancelEnrollment()
            }
        }
    }

    AlertDialog {
        objectName: "errorAlert"
        shown: appState.errorMessage !== undefined
        title: "Error"
        message: appState.errorMessage !== undefined ? appState.errorMessage : ""
        onAccepted: appState.errorMessage = undefined
    }
}
