import QtQuick
import QtQuick.Controls
import TavixObrel
import "KeyActivation.js" as KeyActivation

// A dialog's button box whose buttons Return and Enter press as Space does,
// and whose buttons show plainly which one the keyboard is on. The standard
// OK and Cancel take their texts from the application's catalogue: the
// toolkit's own come from none of its catalogues.
DialogButtonBox {
    id: box

    delegate: TavixDialogButton {
        // The box names the button's role, then sets the toolkit's text, before
        // the button is complete.
        Component.onCompleted: {
            if (DialogButtonBox.buttonRole === DialogButtonBox.AcceptRole)
                text = qsTr("确定")
            else if (DialogButtonBox.buttonRole === DialogButtonBox.RejectRole)
                text = qsTr("取消")
        }
    }

    Keys.onPressed: (event) => KeyActivation.pressFocused(box.Window.activeFocusItem, event)
}
