import QtQuick
import QtQuick.Layouts
import Velquist.Views

// One status row of the home screen: a symbol, a caption and its value, and a verdict mark, all
// green when the state is good and orange otherwise.
Card {
    id: card
    property string title
    property string value
    property string icon
    property bool isPositive
    readonly property color accent: isPositive ? Theme.green : Theme.orange

    radius: 16
    shadowColor: Qt.rgba(0, 0, 0, 0.05)
    shadowRadius: 8
    shadowY: 4

    contentItem: RowLayout {
        spacing: 16
        Rectangle {
            implicitWidth: 50
            implicitHeight: 50
            radius: 25
            color: Theme.atOpacity(card.accent, 0.2)
            Symbol {
                anchors.centerIn: parent
                name: card.icon
                pointSize: 20
                color: card.accent
            }
        }
        ColumnLayout {
            spacing: 4
            VText {
                text: card.title
                textStyle: "subheadline"
                color: Theme.secondary
            }
            VText {
                objectName: "statusValue"
                text: card.value
                textStyle: "headline"
                color: card.accent
            }
        }
        Item { Layout.fillWidth: true }
        Symbol {
            objectName: "verdictMark"
            name: card.isPositive ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
            pointSize: 24
            color: card.accent
        }
    }
}
