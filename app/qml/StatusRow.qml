import QtQuick
import QtQuick.Layouts
import Velquist.Views

// A symbol in a 30-point column, a label, and the value at the far end.
RowLayout {
    id: row
    property string icon
    property color iconColor: Theme.blue
    property string label
    property string value
    property color valueColor: Theme.secondary
    property string valueStyle: "body"
    Layout.fillWidth: true
    spacing: Theme.defaultSpacing

    Item {
        implicitWidth: 30
        implicitHeight: 16
        Symbol {
            anchors.centerIn: parent
            name: row.icon
            pointSize: 15
            color: row.iconColor
        }
    }
    VText { text: row.label }
    Item { Layout.fillWidth: true }
    VText {
        objectName: "rowValue"
        text: row.value
        color: row.valueColor
        textStyle: row.valueStyle
    }
}
