import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

// The whole image flow in the real main window with the keyboard alone: Tab
// reaches every control of each page in reading order, rows and cards
// included, each shows that it has the focus, and Return or Space act, from
// the first page to a started write.
TavixTestCase {
    id: testCase
    name: "KeyboardWalk"

    property var window: null
    property var wizard: null

    function initTest() {
        window = createMainWindow()
        wizard = child(window, "wizardRoot")
        window.requestActivate()
        tryVerify(() => window.active)
        apiClient.devicesReady([
            { id: "dog-x1", name: "Robot Dog X1", has_esp32: true },
            { id: "arm-mk2", name: "Arm (mk2)", doc_url: "https://docs.example.com/arm" },
        ])
        driveSnapshots.setDisks([
            { device: "/dev/sdb", description: "SD Card Reader", size: 31914983424, isUsb: true },
            { device: "/dev/nvme0n1", description: "Samsung SSD 980", size: 512110190592, isSystem: true },
            { device: "/dev/sdc", description: "USB Stick", size: 15931539456, isUsb: true },
        ])
    }

    function page() {
        return wizard.stackView.currentItem
    }

    function waitForPage(type) {
        tryVerify(() => page() instanceof type && !wizard.stackView.busy, 10000)
        waitForPolish(page())
        // Rows that came a moment ago take no key press yet.
        for (const name of ["deviceList", "imageList", "driveListView"]) {
            const list = findChild(page(), name)
            if (list)
                tryVerify(() => list.settled, 10000, name + " settled")
        }
        return page()
    }

    function press(key) {
        testSupport.keyClick(window, key)
    }

    function focused() {
        return window.activeFocusItem
    }

    // What has the focus, by its objectName or, for a list, its framed row;
    // and the check that the focus shows.
    function stop() {
        const item = focused()
        verify(item, "something has the focus")
        if (item.currentIndex !== undefined && item.view !== undefined) {
            const row = item.itemAtIndex(item.currentIndex)
            verify(row && child(row, "focusFrame").visible, item.objectName + ": the framed row shows it")
            return item.objectName + "[" + item.currentIndex + "]"
        }
        const frame = findChild(item, "focusFrame")
        if (frame)
            verify(frame.visible, item.objectName + " shows its focus frame")
        else if (item.echoMode !== undefined)
            compare(item.background.border.width, 2, item.objectName + " shows the focus by its border")
        else
            verify(item.visualFocus, item.objectName + " shows the focus")
        return item.objectName
    }

    // Presses Tab until `last` has the focus; returns every stop on the way.
    function tabTo(last) {
        const stops = []
        for (let i = 0; i < 30; ++i) {
            press(Qt.Key_Tab)
            stops.push(stop())
            if (stops[stops.length - 1] === last)
                return stops
        }
        fail("never reached " + last + ": " + stops.join(", "))
    }

    function test_fromTheFirstPageToAStartedWrite() {
        waitForPage(DeviceSelectionStep)
        compare(tabTo("deviceList[0]"), ["deviceList[0]"])
        press(Qt.Key_Down)
        compare(stop(), "deviceList[1]")
        press(Qt.Key_Return)
        compare(wizard.selectedDeviceId, "arm-mk2")
        compare(tabTo("nextButton"), ["docLink", "nextButton"])
        press(Qt.Key_Return)

        waitForPage(ImageSelectionStep)
        compare(apiClient.requests, ["images:arm-mk2"])
        apiClient.imagesReady("arm-mk2", [{ id: "img-1", name: "Olvane 2.0" }, { id: "img-2", name: "Olvane 2.1" }])
        tryVerify(() => child(page(), "imageList").settled)
        compare(tabTo("nextButton"), ["imageList[0]", "imageList[1]", "backButton", "nextButton"])
        press(Qt.Key_Backtab)
        press(Qt.Key_Backtab)
        compare(stop(), "imageList[1]")
        press(Qt.Key_Space)
        compare(wizard.selectedImage.imageId, "img-2")
        compare(tabTo("nextButton"), ["backButton", "nextButton"])
        press(Qt.Key_Return)

        // The system disk is hidden, and Next is off until a disk is chosen.
        waitForPage(StorageSelectionStep)
        compare(tabTo("backButton"), ["hideSystemCheckbox", "driveListView[1]", "driveListView[2]", "backButton"])
        press(Qt.Key_Backtab)
        compare(stop(), "driveListView[2]")
        press(Qt.Key_Return)
        compare(wizard.selectedDrive, "/dev/sdc")
        compare(tabTo("nextButton"), ["backButton", "nextButton"])
        press(Qt.Key_Return)

        waitForPage(CustomizationStep)
        compare(tabTo("saveButton"), ["wifiSwitch", "ssidField", "passwordField", "wifiPwVisible", "wifiCountry",
                                      "sshSwitch", "hostnameSwitch", "hostnameField", "tzSwitch", "tzCombo",
                                      "userSwitch", "usernameField", "userPasswordField", "pwVisible", "backButton",
                                      "skipButton", "saveButton"])
        press(Qt.Key_Return)
        const confirm = child(page(), "confirmDialog")
        tryCompare(confirm, "opened", true)
        for (let i = 0; i < 4 && focused() !== confirm.standardButton(Dialog.Ok); ++i)
            press(Qt.Key_Tab)
        compare(focused(), confirm.standardButton(Dialog.Ok))
        verify(focused().visualFocus)
        press(Qt.Key_Return)

        waitForPage(WritingStep)
        compare(apiClient.requests, ["images:arm-mk2", "signed-image:img-2"])
        apiClient.signedImageUrlReady("img-2", "https://cdn.example.com/a.img.xz", 100, 4096, "ab")
        // The disk goes to the writer as the row the user chose, at the confirmation and at the start.
        const dst = "setDst /dev/sdc 15931539456 drive " + wizard.selectedDriveId
        verify(wizard.selectedDriveId > 0)
        compare(imageWriter.calls, [dst,
                                    "setSrc https://cdn.example.com/a.img.xz 100 4096 ab",
                                    dst,
                                    "setCustomization hostname,ssh,timezone,user",
                                    "startWrite"])
    }

    // Each kind of control acts on Space and on Return alike.
    function test_returnActsAsSpace_data() {
        return [
            { tag: "Space", key: Qt.Key_Space },
            { tag: "Return", key: Qt.Key_Return },
            { tag: "Enter", key: Qt.Key_Enter },
        ]
    }

    function test_returnActsAsSpace(data) {
        waitForPage(DeviceSelectionStep)
        press(Qt.Key_Tab)
        press(data.key)
        compare(wizard.selectedDeviceId, "dog-x1", "a row")
        // ESP32 model: the firmware page, with its mode buttons.
        tabTo("nextButton")
        press(data.key)
        waitForPage(Esp32FlashStep)
        tabTo("otaButton")
        press(data.key)
        compare(page().flashMode, "ota", "a button")

        wizard.goBack()
        wizard.goToStart()
        waitForPage(DeviceSelectionStep)
        page().selectRow(1)
        wizard.buildSteps(false)
        wizard.selectedImage = { imageId: "img-1" }
        wizard.goNext()
        wizard.goNext()
        wizard.selectedDrive = "/dev/sdb"
        wizard.goNext()
        waitForPage(CustomizationStep)
        const wifi = child(page(), "wifiSwitch")
        tabTo("wifiSwitch")
        press(data.key)
        verify(!wifi.checked, "a switch")
        tabTo("tzCombo")
        const zones = child(page(), "tzCombo")
        if (data.key === Qt.Key_Space || data.key === Qt.Key_Return || data.key === Qt.Key_Enter) {
            press(data.key)
            tryCompare(zones.popup, "opened", true)
            press(Qt.Key_Escape)
            tryCompare(zones.popup, "visible", false)
        }
        tabTo("pwVisible")
        press(data.key)
        verify(child(page(), "pwVisible").checked, "a toggle")
    }

    // A dialog closed by the keyboard hands the keyboard back to the page.
    function test_keyboardGoesOnAfterADialog() {
        waitForPage(DeviceSelectionStep)
        page().selectRow(1)
        wizard.buildSteps(false)
        wizard.selectedImage = { imageId: "img-1" }
        wizard.goNext()
        wizard.goNext()
        wizard.selectedDrive = "/dev/sdb"
        wizard.goNext()
        waitForPage(CustomizationStep)
        tabTo("saveButton")
        press(Qt.Key_Return)
        const confirm = child(page(), "confirmDialog")
        tryCompare(confirm, "opened", true)
        press(Qt.Key_Escape)
        tryCompare(confirm, "visible", false)
        press(Qt.Key_Tab)
        const item = focused()
        verify(item && item !== window.contentItem, "Tab reaches a control again")
        let inPage = false
        for (let it = item; it; it = it.parent)
            inPage = inPage || it === page()
        verify(inPage, "the control is on the page: " + item)
    }

    // After the system disk's warning, chosen by the pointer and answered by
    // either button, the keyboard is wherever the frame shows: Space must not
    // choose a row the user cannot see is meant.
    function test_focusShowsAfterTheSystemDiskWarning_data() {
        return [
            { tag: "accepted", button: "acceptButton" },
            { tag: "rejected", button: "rejectButton" },
        ]
    }

    function test_focusShowsAfterTheSystemDiskWarning(data) {
        waitForPage(DeviceSelectionStep)
        page().selectRow(1)
        wizard.buildSteps(false)
        wizard.selectedImage = { imageId: "img-1" }
        wizard.goNext()
        wizard.goNext()
        waitForPage(StorageSelectionStep)
        tabTo("hideSystemCheckbox")
        press(Qt.Key_Space)
        const list = child(page(), "driveListView")
        tryVerify(() => list.settled)
        let systemRow = null
        tryVerify(() => (systemRow = list.itemAtIndex(0)) !== null && systemRow.height > 0)
        compare(systemRow.device, "/dev/nvme0n1")
        press(Qt.Key_Tab)
        compare(stop(), "driveListView[0]")
        waitForPolish(page())
        mouseClick(child(systemRow, "driveCard"))
        const warning = child(page(), "systemDriveDialog")
        tryCompare(warning, "opened", true)
        mouseClick(child(warning, data.button))
        tryCompare(warning, "visible", false)
        stop()
        press(Qt.Key_Tab)
        stop()
    }
}
