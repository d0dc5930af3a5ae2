import QtQuick
import QtQuick.Controls
import TavixObrel
import "KeyActivation.js" as KeyActivation

// A dialog's button, framed while the keyboard is on it: the style's own focus
// look is a shade of grey that the eye misses beside the other buttons.
Button {
    id: control

    FocusFrame {
        objectName: "focusFrame"
        parent: control.background
        visible: KeyActivation.showsFocus(control)
    }
}
