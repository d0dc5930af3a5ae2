import QtQuick
import QtQuick.Controls
import TavixObrel
import "KeyActivation.js" as KeyActivation

// A dialog's button box whose buttons Return and Enter press as Space does.
DialogButtonBox {
    id: box

    Keys.onPressed: (event) => KeyActivation.pressFocused(box.Window.activeFocusItem, event)
}
