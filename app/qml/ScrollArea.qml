import QtQuick
import QtQuick.Controls

// A vertically scrolling area whose indicator shows whenever its content is taller than the view,
// not only while it scrolls: a child must see that there is more below. `column` is the content,
// kept `inset` from every edge.
ScrollView {
    id: area
    property Item column
    property real inset: 0
    property real sideInset: inset

    contentWidth: availableWidth
    contentHeight: column ? column.implicitHeight + 2 * inset : 0
    clip: true
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

    Binding {
        target: area.column
        property: "x"
        value: area.sideInset
    }
    Binding {
        target: area.column
        property: "y"
        value: area.inset
    }
    Binding {
        target: area.column
        property: "width"
        value: area.availableWidth - 2 * area.sideInset
    }
}
