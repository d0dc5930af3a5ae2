import QtQuick
import QtTest
import TavixObrel

// The base of the page tests: a real wizard container in the visible item
// that holds the test case, brought to a page by its own navigation, so the
// page reaches the container by its id as in the application.
TavixTestCase {
    id: testCase

    when: windowShown

    readonly property var imageSequence: ["DeviceSelectionStep", "ImageSelectionStep", "StorageSelectionStep",
                                          "CustomizationStep", "WritingStep", "DoneStep"]
    readonly property var esp32Sequence: ["DeviceSelectionStep", "Esp32FlashStep", "DoneStep"]

    property var wizard: null

    Component {
        id: containerComponent
        WizardContainer {
            anchors.fill: parent
        }
    }

    function initTest() {
        wizard = createTemporaryObject(containerComponent, testCase.parent)
        verify(wizard)
        // The container's own test covers its page transitions; here they
        // would only make every step wait.
        for (const transition of ["pushEnter", "pushExit", "popEnter", "popExit"])
            wizard.stackView[transition] = null
        waitForIdle()
        initPageTest()
    }

    function initPageTest() {
    }

    // The stack has settled and the page on top is laid out.
    function waitForIdle() {
        tryCompare(wizard.stackView, "busy", false)
        if (wizard.stackView.currentItem)
            waitForPolish(wizard.stackView.currentItem)
    }

    function page() {
        return wizard.stackView.currentItem
    }

    function goNext() {
        wizard.goNext()
        waitForIdle()
        return page()
    }

    function goBack() {
        wizard.goBack()
        waitForIdle()
        return page()
    }

    // Builds the step list that holds the page and goes forward to it; the
    // selection state given is set before, as the earlier pages would.
    function showPage(name, selection) {
        const esp32 = esp32Sequence.indexOf(name) > 0
        const sequence = esp32 ? esp32Sequence : imageSequence
        const position = sequence.indexOf(name)
        verify(position >= 0, "no step list holds " + name)
        if (position > 0)
            wizard.buildSteps(esp32)
        for (const key in selection || {})
            wizard[key] = selection[key]
        for (let i = 0; i < position; ++i)
            goNext()
        compare(wizard.currentStep, position)
        waitForIdle()
        return page()
    }

    function clickChild(parent, objectName) {
        const item = child(parent, objectName)
        verify(item.visible, objectName + " is visible")
        // A button shown a moment ago is where its row places it only then.
        waitForPolish(item)
        mouseClick(item)
        return item
    }

    // The delegate of a list row, once the view has made it and the rows
    // have settled: a list takes no choice while its rows have just changed.
    function rowItem(listView, index) {
        let item = null
        tryVerify(() => (item = listView.itemAtIndex(index)) !== null, 10000, "row " + index + " made")
        if (listView.settled !== undefined)
            tryVerify(() => listView.settled, 10000, "rows settled")
        return item
    }

    function waitForPopup(popup, open) {
        tryCompare(popup, "opened", open)
        tryCompare(popup, "visible", open)
    }

    // The disks of one scan of the machine, given to the real drive model
    // (DriveSnapshotFeed): the fields a test leaves out are those of a plain
    // writable disk that is neither USB nor SCSI. The model drops disks
    // without a size or holding "/", and lists the rest by device name. The
    // list view takes in inserted and removed rows when it is laid out.
    function setDrives(disks) {
        driveSnapshots.setDisks(disks)
        waitForPolish(wizard)
    }

    // A scan that failed with this message; the rows stay as they were.
    function setScanError(message) {
        ignoreWarning(/^Drive enumeration failed:/)
        driveSnapshots.setEnumerationError(message)
        waitForPolish(wizard)
    }
}
