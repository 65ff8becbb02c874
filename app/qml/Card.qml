import QtQuick
import QtQuick.Controls
import Velquist.Views

// A section card: filled, rounded, with a soft shadow beneath. Its content is `contentItem`.
Control {
    id: card
    property color fill: Theme.controlBackground
    property real radius: 16
    property color shadowColor: Qt.rgba(0, 0, 0, 0.05)
    property real shadowRadius: 8
    property real shadowY: 4
    property bool hasShadow: true

    padding: Theme.defaultPadding

    background: Item {
        BoxShadow {
            readonly property real reach: Math.ceil(card.shadowRadius) + 2 + Math.abs(card.shadowY)
            visible: card.hasShadow
            x: -reach
            y: -reach
            width: parent.width + 2 * reach
            height: parent.height + 2 * reach
            color: card.shadowColor
            radius: card.shadowRadius
            offsetY: card.shadowY
            cornerRadius: card.radius
        }
        Rectangle {
            anchors.fill: parent
            radius: card.radius
            color: card.fill
        }
    }
}
