import QtQuick
import TavixObrel

// A bordered panel with the cards' corners: the frame round a page's lists,
// details and setting groups.
Rectangle {
    radius: Style.cardRadius
    color: Style.cardColor
    border.width: 1
    border.color: Style.borderColor
}
