import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

TavixTestCase {
    id: testCase
    name: "MainWindow"

    property var window: null

    function initTest() {
        window = createMainWindow()
    }

    function test_windowFrame() {
        compare(window.title, "Tavix Obrel v1.2.0")
        compare(window.width, 800)
        compare(window.height, 600)
        compare(window.minimumWidth, 640)
        compare(window.minimumHeight, 480)
        compare(window.color, Style.backgroundColor)

        const topBar = child(window, "topBar")
        compare(topBar.height, 64)
        compare(topBar.width, window.width)
        compare(topBar.y, 0)
        const logo = child(window, "logo")
        compare(logo.status, Image.Ready)
        compare(logo.height, 22)
        compare(logo.sourceSize.height, 44)
        fuzzyCompare(logo.width / logo.height, 1725 / 959, 0.05)
        // The logo sits inside the bar, right of the name, within the side margins.
        const logoInBar = logo.mapToItem(topBar, 0, 0)
        verify(logoInBar.x + logo.width <= topBar.width - 32)

        const wizard = child(window, "wizardRoot")
        compare(wizard.y, 64)
        compare(wizard.height, window.height - 64)
        compare(wizard.width, window.width)
        verify(topBar.z > wizard.z)
    }

    function test_catalogueAnswersReachTheModels() {
        apiClient.devicesReady([{ id: "dog", name: "Robot Dog" }, { id: "arm", name: "Robot Arm" }])
        compare(deviceListModel.count, 2)
        compare(deviceListModel.get(1).name, "Robot Arm")

        child(window, "wizardRoot").selectedDeviceId = "dog"
        apiClient.imagesReady("dog", [{ id: "img-1", name: "Olvane" }])
        compare(imageListModel.count, 1)
        apiClient.firmwareReady("dog", [{ id: "fw-1" }])
        compare(firmwareListModel.count, 1)
        compare(firmwareListModel.get(0).firmwareId, "fw-1")

        // A late answer for another model than the chosen one is dropped: its
        // images would be offered, and written, for this one.
        apiClient.imagesReady("arm", [{ id: "img-2" }, { id: "img-3" }])
        compare(imageListModel.count, 1)
        compare(imageListModel.get(0).imageId, "img-1")
        apiClient.firmwareReady("arm", [{ id: "fw-2" }, { id: "fw-3" }])
        compare(firmwareListModel.count, 1)
        compare(firmwareListModel.get(0).firmwareId, "fw-1")
    }

    function test_writeFailureOpensTheErrorDialog() {
        const dialog = child(window, "errorDialog")
        verify(!dialog.opened)
        const message = "Failed to open storage device.\n\nThe device may be in use by another application, or you may not have permission to access it."
        imageWriter.writeFailed(message)
        tryCompare(dialog, "opened", true)
        compare(dialog.title, "错误")
        compare(dialog.width, 400)
        const label = child(window, "errorLabel")
        compare(label.text, message)
        compare(label.width, dialog.availableWidth)
        verify(label.lineCount > 2, "both paragraphs are shown")
        verify(dialog.modal)

        mouseClick(dialog.standardButton(Dialog.Ok))
        tryCompare(dialog, "visible", false)
    }

    function test_errorDialogOverAnOpenUpdateDialog() {
        const updateDialog = child(window, "updateDialog")
        const errorDialog = child(window, "errorDialog")
        apiClient.updateAvailable({ latest_version: "1.3.0", download_url: "https://example.com/a.tar.xz" })
        tryCompare(updateDialog, "opened", true)

        imageWriter.writeFailed("Write error")
        tryCompare(errorDialog, "opened", true)
        verify(updateDialog.visible)

        // Both are centred, so the OK button lies over the update dialog too:
        // a click there reaches the later dialog only.
        mouseClick(errorDialog.standardButton(Dialog.Ok))
        tryCompare(errorDialog, "visible", false)
        verify(updateDialog.opened)
        compare(updateDownloader.downloadRequests.length, 0)
    }

    // Escape closes the error dialog; Return, Enter and Space press its OK,
    // which has the focus when it opens.
    function test_keysCloseTheErrorDialog_data() {
        return [
            { tag: "Escape", key: Qt.Key_Escape },
            { tag: "Return", key: Qt.Key_Return },
            { tag: "Enter", key: Qt.Key_Enter },
            { tag: "Space", key: Qt.Key_Space },
        ]
    }

    function test_keysCloseTheErrorDialog(data) {
        const dialog = child(window, "errorDialog")
        imageWriter.writeFailed("x")
        tryCompare(dialog, "opened", true)
        // The dialog's keys reach it only in the focus window.
        window.requestActivate()
        tryVerify(() => window.active)
        tryVerify(() => window.activeFocusItem === dialog.standardButton(Dialog.Ok))
        // The button the keys press is framed, though no Tab brought it there.
        verify(child(dialog.standardButton(Dialog.Ok), "focusFrame").visible, "OK shows that it has the focus")
        testSupport.keyClick(window, data.key)
        tryCompare(dialog, "visible", false)
    }

    // What the writer's message carries from a server or a library shows as
    // written; only the messages' own line breaks ("\n" and "<br>") act, and
    // a long hash breaks inside the dialog instead of running past its edge.
    function test_errorDialogShowsPlainText_data() {
        const hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
        return [
            { tag: "library text with markup", message: "Error extracting archive: <b>bad</b> & <a href='x'>worse</a>",
              shown: "Error extracting archive: <b>bad</b> & <a href='x'>worse</a>", lines: 1 },
            { tag: "hash lines", message: "SHA256 hash does not match.<br>Expected: " + hash + "<BR/>Actual: " + hash,
              shown: "SHA256 hash does not match.\nExpected: " + hash + "\nActual: " + hash, lines: 5 },
            { tag: "paragraphs and list items", message: "Error writing.\n\nThis could be caused by:\n• Device full",
              shown: "Error writing.\n\nThis could be caused by:\n• Device full", lines: 4 },
        ]
    }

    function test_errorDialogShowsPlainText(data) {
        const dialog = child(window, "errorDialog")
        imageWriter.writeFailed(data.message)
        tryCompare(dialog, "opened", true)
        const label = child(window, "errorLabel")
        compare(label.textFormat, Text.PlainText)
        compare(label.text, data.shown)
        verify(label.lineCount >= data.lines, label.lineCount + " lines")
        verify(label.contentWidth <= label.width + 0.5, "wider than the dialog: " + label.contentWidth)
        verify(label.width <= dialog.availableWidth + 0.5)
    }
}
