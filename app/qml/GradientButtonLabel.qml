import QtQuick
import QtQuick.Layouts
import Velquist.Views

// The accent button face: symbol and text in white headline type, full width, on a left-to-right
// gradient with rounded corners.
Rectangle {
    id: face
    property string icon
    property string text
    property color startColor: Theme.gradientStart
    property color endColor: Theme.gradientEnd
    property real iconSize: Theme.styles.headline.size + 2
    property int rowSpacing: Theme.defaultSpacing
    property real verticalPadding: Theme.defaultPadding

    radius: 12
    implicitHeight: row.implicitHeight + 2 * verticalPadding
    implicitWidth: row.implicitWidth + 2 * Theme.defaultPadding
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: face.startColor }
        GradientStop { position: 1; color: face.endColor }
    }

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: face.rowSpacing
        Symbol {
            name: face.icon
            color: "white"
            pointSize: face.iconSize
        }
        VText {
            text: face.text
            textStyle: "headline"
            color: "white"
        }
    }
}
