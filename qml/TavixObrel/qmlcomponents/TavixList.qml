import QtQuick
import QtQuick.Controls
import TavixObrel
import "KeyActivation.js" as KeyActivation

// A list of rows that the keyboard reaches as the pointer does. Tab and
// Shift+Tab step through the shown rows in their order and then on to the
// next control, the arrow keys move between rows, and Space or Return choose
// the row in the focus frame, by calling its activate().
//
// A row chooses only what the user saw under the pointer or the frame: while
// the rows have just come or gone (`settled` false), and for a click whose
// press came before a change of the rows, nothing is chosen. Rows take a
// token from pressToken() when pressed and ask isClickOf(token) on the click.
// A choice refused so is announced by choiceRefused(), for the page to say so.
// A row updated in place does not move, and counts as no change.
Control {
    id: control

    property alias model: view.model
    property alias delegate: view.delegate
    readonly property alias count: view.count
    readonly property alias currentIndex: view.currentIndex
    readonly property alias view: view
    readonly property bool settled: !settleTimer.running
    // How long a change of the rows keeps the list from choosing: about the
    // time a user takes to see that the rows moved.
    property int settleTime: 400

    property int rowChanges: 0

    signal choiceRefused()

    function itemAtIndex(index) {
        return view.itemAtIndex(index)
    }

    function pressToken() {
        return settled ? rowChanges : -1
    }

    function isClickOf(token) {
        if (token >= 0 && token === rowChanges && settled)
            return true
        choiceRefused()
        return false
    }

    // The row at `index` once the view has made it, if it is shown.
    function shownRow(index) {
        if (index < 0 || index >= view.count)
            return null
        view.positionViewAtIndex(index, ListView.Contain)
        const item = view.itemAtIndex(index)
        return item !== null && item.visible && item.height > 0 ? item : null
    }

    // Moves the frame to the first shown row after `from` in `direction`;
    // false when there is none.
    function stepFrom(from, direction) {
        for (let i = from + direction; i >= 0 && i < view.count; i += direction) {
            if (shownRow(i) !== null) {
                view.currentIndex = i
                return true
            }
        }
        return false
    }

    function step(direction) {
        return stepFrom(view.currentIndex, direction)
    }

    // Tab enters at the first shown row, Shift+Tab at the last; any other way
    // in keeps the frame where it was.
    function enter(reason) {
        const backward = reason === Qt.BacktabFocusReason
        if (reason !== Qt.TabFocusReason && !backward && shownRow(view.currentIndex) !== null)
            return
        if (stepFrom(backward ? view.count : -1, backward ? -1 : 1))
            return
        // No row to stop at: the keyboard goes on past the list.
        const next = control.nextItemInFocusChain(!backward)
        if (next && next !== control)
            next.forceActiveFocus(backward ? Qt.BacktabFocusReason : Qt.TabFocusReason)
    }

    function activateCurrent() {
        const item = view.currentItem
        if (!item || !item.visible || !item.activate)
            return
        if (settled)
            item.activate()
        else
            choiceRefused()
    }

    function rowsChanged() {
        ++rowChanges
        settleTimer.restart()
    }

    focusPolicy: Qt.TabFocus
    padding: 0
    onActiveFocusChanged: {
        if (activeFocus)
            enter(focusReason)
    }

    Keys.onPressed: (event) => {
        const backward = event.key === Qt.Key_Backtab
                || (event.key === Qt.Key_Tab && (event.modifiers & Qt.ShiftModifier))
        switch (event.key) {
        case Qt.Key_Tab:
        case Qt.Key_Backtab:
            event.accepted = step(backward ? -1 : 1)
            return
        case Qt.Key_Up:
            step(-1)
            event.accepted = true
            return
        case Qt.Key_Down:
            step(1)
            event.accepted = true
            return
        case Qt.Key_Space:
        case Qt.Key_Return:
        case Qt.Key_Enter:
            activateCurrent()
            event.accepted = true
            return
        }
    }

    Timer {
        id: settleTimer
        interval: control.settleTime
    }

    Connections {
        target: view.model
        ignoreUnknownSignals: true
        function onRowsInserted() { control.rowsChanged() }
        function onRowsRemoved() { control.rowsChanged() }
        function onRowsMoved() { control.rowsChanged() }
        function onModelReset() { control.rowsChanged() }
        function onLayoutChanged() { control.rowsChanged() }
    }

    contentItem: ListView {
        id: view

        // For the rows: whether to draw the focus frame round the current one.
        readonly property bool keyboardFocus: KeyActivation.showsFocus(control)

        spacing: control.spacing
        clip: true
        keyNavigationEnabled: false
        currentIndex: -1
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
    }
}
