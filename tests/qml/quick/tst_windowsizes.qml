import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

// Every page and dialog of the real main window, at the smallest size the
// window allows and at its default size: each button lies inside the window,
// clear of anything that clips it, and each list shows at least two rows and
// scrolls to the rest.
TavixTestCase {
    id: testCase
    name: "WindowSizes"

    property var window: null
    property var wizard: null

    readonly property var sizes: [{ width: 640, height: 480 }, { width: 800, height: 600 }]
    readonly property string longMessage: "Error writing to storage device during writing image.\n\nThis could be caused by:\n"
        + "• Device disconnected or became unresponsive\n• Device is full or write-protected\n"
        + "• Hardware failure or bad sectors\n\nPlease check the device and try again.<br>Expected: "
        + "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08<br>Actual: "
        + "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"

    function initTest() {
        window = createMainWindow()
        wizard = child(window, "wizardRoot")
        apiClient.devicesReady([
            { id: "dog-x1", name: "Robot Dog X1", category: "robot_dog", has_esp32: true },
            { id: "arm-mk2", name: "Arm (mk2)", category: "robot_arm", description: "Six axes",
              doc_url: "https://docs.example.com/arm" },
            { id: "rover", name: "Rover R1" }, { id: "rover-2", name: "Rover R2" }, { id: "rover-3", name: "Rover R3" },
            { id: "rover-4", name: "Rover R4" }, { id: "rover-5", name: "Rover R5" }, { id: "rover-6", name: "Rover R6" },
        ])
        driveSnapshots.setDisks([
            { device: "/dev/sdb", description: "Generic SD Card Reader", size: 31914983424, isUsb: true,
              mountpoints: ["/media/user/BOOT", "/media/user/rootfs"] },
            { device: "/dev/sdc", description: "Locked SD", size: 7948206080, isUsb: true, isReadOnly: true },
            { device: "/dev/sdd", description: "USB Stick", size: 15931539456, isUsb: true },
            { device: "/dev/mmcblk0", description: "", size: 15931539456 },
            { device: "/dev/nvme0n1", description: "Samsung SSD 980", size: 512110190592, isScsi: true,
              isSystem: true },
        ])
    }

    function page() {
        return wizard.stackView.currentItem
    }

    function settle() {
        tryVerify(() => !wizard.stackView.busy, 10000)
        waitForPolish(window.contentItem)
    }

    function resize(size) {
        window.width = size.width
        window.height = size.height
        tryVerify(() => window.width === size.width && window.height === size.height)
        settle()
    }

    // Goes forward through the image sequence (or the ESP32 one) by the
    // container's own navigation, with the choices the earlier pages make.
    function showPage(name) {
        const esp32 = name === "Esp32FlashStep"
        child(page(), "deviceList")
        page().selectRow(esp32 ? 0 : 1)
        wizard.buildSteps(esp32)
        const steps = wizard.steps
        while (steps[wizard.currentStep] !== name) {
            wizard.goNext()
            settle()
            if (page() instanceof ImageSelectionStep) {
                imageListModel.loadFromJson([1, 2, 3, 4, 5].map(i => ({ id: "img-" + i, name: "Olvane OS 2." + i,
                    description: "Release 2." + i, download_size: 1932735283, extract_size: 7516192768,
                    is_latest: i === 1 })))
            } else if (page() instanceof Esp32FlashStep) {
                firmwareListModel.loadFromJson([1, 2, 3, 4].map(i => ({ id: "fw-" + i, name: "Motion 3." + i,
                    version: "3." + i, firmware_type: "serial", is_latest: i === 1 })))
            } else if (page() instanceof StorageSelectionStep) {
                // The card is the third row (mmcblk0, nvme0n1, sdb, ...): chosen as a click would.
                const rows = child(page(), "driveListView")
                tryVerify(() => rows.itemAtIndex(2) !== null, 10000)
                const card = rows.itemAtIndex(2)
                compare(card.device, "/dev/sdb")
                page().selectDrive(card.device, "Generic SD Card Reader", 31914983424, card.driveId)
            }
        }
        settle()
        return page()
    }

    function isShown(item) {
        for (let it = item; it; it = it.parent) {
            if (!it.visible || it.opacity < 0.01)
                return false
        }
        return true
    }

    // Buttons, check boxes and switches: what has a click and a down state.
    function isButton(item) {
        return typeof item.clicked === "function" && item.down !== undefined && item.checkable !== undefined
    }

    function buttonsIn(item, found) {
        if (isButton(item) && isShown(item) && item.width > 0)
            found.push(item)
        for (let i = 0; i < item.children.length; ++i)
            buttonsIn(item.children[i], found)
        return found
    }

    // The part of the item that the window and its clipping ancestors leave
    // in view must be all of it.
    function verifyInView(item, what) {
        const name = what + " " + (item.objectName || item.text)
        let rect = item.mapToItem(null, 0, 0, item.width, item.height)
        const whole = { x: rect.x, y: rect.y, width: rect.width, height: rect.height }
        let left = 0, top = 0, right = window.width, bottom = window.height
        for (let it = item.parent; it; it = it.parent) {
            if (!it.clip)
                continue
            const clipRect = it.mapToItem(null, 0, 0, it.width, it.height)
            left = Math.max(left, clipRect.x)
            top = Math.max(top, clipRect.y)
            right = Math.min(right, clipRect.x + clipRect.width)
            bottom = Math.min(bottom, clipRect.y + clipRect.height)
        }
        verify(whole.x >= left - 0.5 && whole.y >= top - 0.5 && whole.x + whole.width <= right + 0.5
               && whole.y + whole.height <= bottom + 0.5,
               name + " at " + JSON.stringify(whole) + " is cut off (room " + [left, top, right, bottom] + ") in "
               + window.width + "x" + window.height)
    }

    // Scrolls the areas that hold the item, as the keyboard's focus does,
    // until the item is in view in each of them.
    function scrollTo(item) {
        for (let it = item.parent; it; it = it.parent) {
            if (it.contentY === undefined || it.flicking === undefined || it.contentHeight <= it.height)
                continue
            const top = item.mapToItem(it.contentItem, 0, 0).y
            it.contentY = Math.max(0, Math.min(top, it.contentHeight - it.height))
        }
        waitForPolish(item)
    }

    function verifyButtons(root, what, expected) {
        const buttons = buttonsIn(root, [])
        for (const name of expected)
            verify(buttons.some(b => b.objectName === name), what + ": " + name + " shown")
        for (const button of buttons) {
            scrollTo(button)
            verifyInView(button, what)
        }
    }

    // A list of at least two rows in view, which scrolls to its last row.
    function verifyList(list, rowHeight, what) {
        verify(list.height >= 2 * rowHeight + list.spacing, what + " list " + list.height + " high in "
               + window.width + "x" + window.height)
        const view = list.view
        view.positionViewAtEnd()
        const last = view.itemAtIndex(list.count - 1)
        verify(last, what + ": last row made")
        waitForPolish(last)
        verifyInView(last, what + " last row")
        view.positionViewAtBeginning()
    }

    function test_pages_data() {
        const rows = []
        const pages = [
            { page: "DeviceSelectionStep", buttons: ["nextButton"], list: "deviceList", rowHeight: 56 },
            { page: "ImageSelectionStep", buttons: ["backButton", "nextButton"], list: "imageList", rowHeight: 90 },
            { page: "StorageSelectionStep", buttons: ["hideSystemCheckbox", "backButton", "nextButton"],
              list: "driveListView", rowHeight: 72 },
            { page: "CustomizationStep", buttons: ["backButton", "skipButton", "saveButton"] },
            { page: "Esp32FlashStep", buttons: ["serialButton", "otaButton", "backButton", "startButton"],
              list: "firmwareList", rowHeight: 78 },
        ]
        for (const size of sizes) {
            for (const p of pages)
                rows.push(Object.assign({ tag: p.page + " " + size.width + "x" + size.height, size: size }, p))
        }
        return rows
    }

    function test_pages(data) {
        resize(data.size)
        const shown = showPage(data.page)
        if (data.page === "DeviceSelectionStep")
            shown.selectRow(1)
        settle()
        verifyButtons(shown, data.page, data.buttons)
        if (data.list)
            verifyList(child(shown, data.list), data.rowHeight, data.page)
    }

    // The writing page in its fullest states, and the done page.
    function test_writingAndDone_data() {
        const rows = []
        const states = [
            { tag: "three blocks", writer: { state: "verifying", statusText: "Verifying written data...",
                                             downloadProgress: 1, writeProgress: 1, verifyProgress: 0.4,
                                             downloadSpeed: 11571, writeSpeed: 38297 },
              buttons: ["cancelButton"] },
            { tag: "long failure", writer: { state: "failed", statusText: longMessage, downloadProgress: 1,
                                             writeProgress: 0.98 },
              buttons: ["homeButton"] },
            { tag: "refused", refusal: longMessage, buttons: ["backButton", "homeButton"] },
            { tag: "done", done: true, buttons: ["homeButton"] },
        ]
        for (const size of sizes) {
            for (const s of states)
                rows.push(Object.assign({}, s, { tag: s.tag + " " + size.width + "x" + size.height, size: size }))
        }
        return rows
    }

    function test_writingAndDone(data) {
        resize(data.size)
        const writing = showPage("WritingStep")
        if (data.refusal)
            imageWriter.refuseNextStart(data.refusal)
        apiClient.signedImageUrlReady("img-1", "https://cdn.example.com/a.img.xz", 100, 4096, "ab")
        if (data.writer)
            imageWriter.simulate(data.writer)
        if (data.done) {
            imageWriter.simulate({ state: "succeeded", statusText: "Write successful" })
            imageWriter.writeSucceeded()
            tryVerify(() => page() instanceof DoneStep)
        }
        // The main window's error dialog shows the failure too; its own test
        // covers it.
        const errorDialog = child(window, "errorDialog")
        if (errorDialog.visible) {
            errorDialog.close()
            tryCompare(errorDialog, "visible", false)
        }
        settle()
        verifyButtons(page(), data.tag, data.buttons)
        if (!data.done) {
            // What does not fit scrolls: the status line's end can be brought into view.
            const area = child(writing, "statusArea")
            area.contentY = Math.max(0, area.contentHeight - area.height)
            waitForPolish(area)
            const status = child(writing, "statusLine")
            verify(status.mapToItem(area, 0, status.height).y <= area.height + 0.5, "the status line ends in view")
        }
    }

    function openDialog(what) {
        switch (what) {
        case "errorDialog":
            imageWriter.writeFailed(longMessage + "\n\n" + longMessage + "\n\n" + longMessage)
            return child(window, "errorDialog")
        case "updateDialog":
            apiClient.updateAvailable({ latest_version: "1.3.0", download_url_linux: "https://example.com/a.tar.xz",
                                        release_notes: longMessage + "\n" + longMessage })
            return child(window, "updateDialog")
        case "systemDriveDialog": {
            const storage = showPage("StorageSelectionStep")
            storage.chooseRow("/dev/nvme0n1", "Samsung SSD 980 with a rather long name from its firmware",
                              512110190592, false, true, -1)
            return child(storage, "systemDriveDialog")
        }
        case "confirmDialog": {
            const customization = showPage("CustomizationStep")
            customization.collectAndConfirm()
            return child(customization, "confirmDialog")
        }
        case "signedUrlErrorDialog": {
            const writing = showPage("WritingStep")
            apiClient.requestFailed("Network error: " + longMessage)
            return child(writing, "signedUrlErrorDialog")
        }
        }
        return null
    }

    function test_dialogs_data() {
        const rows = []
        const dialogs = ["errorDialog", "updateDialog", "systemDriveDialog", "confirmDialog", "signedUrlErrorDialog"]
        for (const size of sizes) {
            for (const d of dialogs)
                rows.push({ tag: d + " " + size.width + "x" + size.height, size: size, dialog: d })
        }
        return rows
    }

    function test_dialogs(data) {
        resize(data.size)
        const dialog = openDialog(data.dialog)
        tryCompare(dialog, "opened", true)
        settle()
        verify(dialog.x >= 0 && dialog.y >= 0 && dialog.x + dialog.width <= window.width + 0.5
               && dialog.y + dialog.height <= window.height + 0.5,
               "the dialog " + [dialog.x, dialog.y, dialog.width, dialog.height] + " fits the window")
        verify(buttonsIn(dialog.footer || dialog.contentItem, []).length > 0
               || buttonsIn(dialog.contentItem, []).length > 0, "the dialog has buttons")
        verifyButtons(dialog.contentItem, data.dialog, [])
        if (dialog.footer)
            verifyButtons(dialog.footer, data.dialog, [])
    }
}
