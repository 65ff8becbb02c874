import QtQuick
import QtQuick.Layouts
import Velquist.Views

// A label in small type above a value in monospaced type.
ColumnLayout {
    property string label
    property string value
    Layout.fillWidth: true
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    spacing: 4

    VText {
        text: parent.label
        textStyle: "caption"
        color: Theme.secondary
    }
    VText {
        objectName: "entryValue"
        text: parent.value
        font.family: "monospace"
        font.pixelSize: 11
        wrapMode: Text.WrapAnywhere
        Layout.fillWidth: true
    }
}
