import QtQuick
import Velquist.Views

// Three dots, one lit at a time, while the application waits for the parent.
Row {
    id: dots
    property int animationPhase: 0
    spacing: 4

    function startAnimation() {
        ticker.start()
    }

    Repeater {
        model: 3
        Rectangle {
            width: 8
            height: 8
            radius: 4
            color: Theme.blue
            opacity: index === dots.animationPhase ? 1 : 0.3
        }
    }
    Timer {
        id: ticker
        interval: 300
        repeat: true
        onTriggered: dots.animationPhase = (dots.animationPhase + 1) % 3
    }
    Component.onCompleted: startAnimation()
}
