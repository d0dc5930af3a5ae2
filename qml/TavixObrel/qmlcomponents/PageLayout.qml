import QtQuick
import QtQuick.Layouts
import TavixObrel

// The column a page lays its rows in, inside the side margin all round. A
// page shorter than the default window's (the smallest window is) gets half
// the margin above and below and half the spacing, and tells its rows by
// `compact`, so that its list and its buttons stay inside the window.
ColumnLayout {
    property int normalSpacing: 16
    readonly property bool compact: parent !== null && parent.height < Style.compactPageHeight

    anchors.fill: parent
    anchors.leftMargin: Style.sideMargin
    anchors.rightMargin: Style.sideMargin
    anchors.topMargin: compact ? Style.sideMargin / 2 : Style.sideMargin
    anchors.bottomMargin: compact ? Style.sideMargin / 2 : Style.sideMargin
    spacing: compact ? normalSpacing / 2 : normalSpacing
}
