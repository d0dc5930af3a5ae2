.pragma library

// Return and Enter press the focused control as Space does, and Space presses
// a focused card, which has no key handling of its own; a closed drop-down
// list opens. Called with the key event that the focused control left
// unaccepted, by the item that holds the controls.
function pressFocused(focusItem, event) {
    if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter && event.key !== Qt.Key_Space)
        return
    if (!focusItem || !focusItem.enabled || !focusItem.visible)
        return
    if (focusItem.popup !== undefined && focusItem.popup !== null && typeof focusItem.popup.open === "function") {
        if (!focusItem.popup.visible)
            focusItem.popup.open()
        event.accepted = true
        return
    }
    if (typeof focusItem.clicked !== "function")
        return
    if (focusItem.checkable === true && typeof focusItem.toggle === "function") {
        focusItem.toggle()
        if (typeof focusItem.toggled === "function")
            focusItem.toggled()
    }
    focusItem.clicked()
    event.accepted = true
}

// Whether the control shows that the keyboard is on it: while it has the
// focus by any way but a click, also when a closing dialog hands it back.
function showsFocus(control) {
    return control.activeFocus && control.focusReason !== Qt.MouseFocusReason
}
