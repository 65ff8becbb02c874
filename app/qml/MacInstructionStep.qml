import QtQuick
import QtQuick.Layouts
import Velquist.Views

// A numbered step: the number in a gradient circle, a connector down to the next step unless this
// is the last, and the step's title and instruction.
RowLayout {
    id: step
    property int number
    property string title
    property string description
    property bool isLast: false

    spacing: 16
    Layout.fillWidth: true
    Layout.leftMargin: Theme.defaultPadding
    Layout.rightMargin: Theme.defaultPadding
    Layout.topMargin: number === 1 ? 16 : 0
    Layout.bottomMargin: isLast ? 16 : 0

    ColumnLayout {
        spacing: 0
        Layout.alignment: Qt.AlignTop
        Rectangle {
            implicitWidth: 32
            implicitHeight: 32
            radius: 16
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.gradientStart }
                GradientStop { position: 1; color: Theme.gradientEnd }
            }
            VText {
                anchors.centerIn: parent
                text: step.number
                font.pixelSize: 14
                font.bold: true
                color: "white"
            }
        }
        Rectangle {
            objectName: "connector"
            visible: !step.isLast
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 2
            implicitHeight: 40
            color: Theme.atOpacity(Theme.blue, 0.3)
        }
    }
    ColumnLayout {
        spacing: 4
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: true
        Layout.bottomMargin: step.isLast ? 0 : 16
        VText {
            objectName: "stepTitle"
            text: step.title
            textStyle: "headline"
        }
        VText {
            objectName: "stepDescription"
            text: step.description
            textStyle: "subheadline"
            color: Theme.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
