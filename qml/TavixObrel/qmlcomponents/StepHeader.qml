import QtQuick
import QtQuick.Layouts
import TavixObrel

// A page's title, optional subtitle and divider. Titles and subtitles carry
// names from the catalogue server, so they are shown as plain text.
ColumnLayout {
    id: header

    property string title: ""
    property string subtitle: ""
    property bool compact: false

    Layout.fillWidth: true
    spacing: compact ? 2 : 4

    Text {
        objectName: "title"
        Layout.fillWidth: true
        text: header.title
        textFormat: Text.PlainText
        font.bold: true
        font.pixelSize: header.compact ? Style.fontSizeSubtitle : Style.fontSizeTitle
        color: Style.textPrimary
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
    }

    Text {
        objectName: "subtitle"
        Layout.fillWidth: true
        visible: text !== ""
        text: header.subtitle
        textFormat: Text.PlainText
        font.pixelSize: header.compact ? Style.fontSizeCaption : Style.fontSizeBody
        color: Style.textSecondary
        wrapMode: Text.WordWrap
    }

    Rectangle {
        objectName: "divider"
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        Layout.topMargin: header.compact ? 4 : 8
        Layout.bottomMargin: header.compact ? 4 : 8
        color: Style.dividerColor
    }
}
