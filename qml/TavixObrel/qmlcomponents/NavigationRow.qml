import QtQuick
import QtQuick.Layouts
import TavixObrel

// A page's bottom row: an outlined Back at the left, the forward button at the
// right, and between them whatever the page adds (Skip, say). A button whose
// text is empty is not shown. The pages give the texts, so that each keeps
// them in its own translation context.
RowLayout {
    id: row

    property string backText: ""
    property string nextText: ""
    property string nextName: "nextButton"
    property bool nextEnabled: true
    property color nextColor: Style.actionColor
    default property alias extraButtons: slot.data

    signal back()
    signal next()

    Layout.fillWidth: true
    spacing: 16

    TavixButton {
        objectName: "backButton"
        visible: row.backText !== ""
        text: row.backText
        outline: true
        onClicked: row.back()
    }

    Item {
        Layout.fillWidth: true
    }

    RowLayout {
        id: slot
        visible: children.length > 0
        spacing: row.spacing
    }

    TavixButton {
        objectName: row.nextName
        visible: row.nextText !== ""
        text: row.nextText
        buttonColor: row.nextColor
        enabled: row.nextEnabled
        onClicked: row.next()
    }
}
