import QtQuick
import QtQuick.Layouts
import Velquist.Views

// A symbol followed by a text, in the font and colour of the button it labels.
RowLayout {
    property string icon
    property string text
    property color color: Theme.blue
    property string textStyle: "body"
    spacing: Theme.defaultSpacing

    Symbol {
        name: parent.icon
        color: parent.color
        pointSize: Theme.styles[parent.textStyle].size + 2
        Layout.alignment: Qt.AlignVCenter
    }
    VText {
        text: parent.text
        color: parent.color
        textStyle: parent.textStyle
        Layout.alignment: Qt.AlignVCenter
    }
}
