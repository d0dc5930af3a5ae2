import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

Item {
    id: root
    width: 800
    height: 536

    WizardTestCase {
        id: testCase
        name: "StorageSelectionStep"

        readonly property var card: ({ device: "/dev/sdb", description: "SD Card Reader", size: 31914983424,
                                       isUsb: true, mountpoints: ["/media/user/BOOT", "/media/user/rootfs"] })
        readonly property var systemDisk: ({ device: "/dev/nvme0n1", description: "Samsung SSD 980",
                                             size: 512110190592, isScsi: true, isSystem: true,
                                             mountpoints: ["/home"] })
        // The model lists disks by device name: the NVMe disk comes first.
        readonly property int systemDiskRow: 0
        readonly property int cardRow: 1

        function initPageTest() {
            showPage("StorageSelectionStep", {
                selectedImage: { imageId: "img-1", name: "Olvane 2.1", extractSize: 7516192768 }
            })
        }

        function list() {
            return child(page(), "driveListView")
        }

        function row(index) {
            return rowItem(list(), index)
        }

        function dialog() {
            return child(page(), "systemDriveDialog")
        }

        function showSystemDrives() {
            const checkbox = child(page(), "hideSystemCheckbox")
            verify(checkbox.checked)
            mouseClick(checkbox)
            verify(!checkbox.checked)
            verify(!page().hideSystemDrives)
        }

        // Clicks a row where the list has placed it: rows shown or hidden a
        // moment ago move when the list is laid out.
        function clickDrive(index) {
            const item = row(index)
            waitForPolish(item)
            verify(item.visible, "row " + index + " is shown")
            mouseClick(child(item, "driveCard"))
        }

        function selectCardFirst() {
            wizard.selectedDrive = "/dev/sdb"
            wizard.selectedDriveName = "SD Card Reader"
            wizard.selectedDriveSize = 31914983424
            wizard.selectedDriveId = row(cardRow).driveId
        }

        function choiceNote() {
            return child(page(), "choiceNote")
        }

        function compareSelection(device, name, size) {
            compare(wizard.selectedDrive, device)
            compare(wizard.selectedDriveName, name)
            compare(wizard.selectedDriveSize, size)
        }

        // Which disks show, and what a click on one does. A wrong target is
        // the worst this tool can do: system disks stay hidden until asked
        // for and take a confirmation; read-only disks cannot be chosen.
        function test_rowRules_data() {
            return [
                { tag: "USB card", drive: card, hidden: false, click: "select",
                  colour: Style.primaryColor, emoji: "\u{1F50C}", systemBadge: false, readOnlyBadge: false },
                { tag: "system disk", drive: systemDisk, hidden: true, click: "dialog",
                  colour: Style.warningColor, emoji: "\u{1F4BF}", systemBadge: true, readOnlyBadge: false },
                { tag: "virtual disk listed as system", drive: { device: "/dev/loop3", description: "",
                                                                 size: 1073741824, isSystem: true },
                  hidden: true, click: "dialog", colour: Style.warningColor, emoji: "\u{1F4BE}",
                  systemBadge: true, readOnlyBadge: false },
                { tag: "USB system disk", drive: Object.assign({}, systemDisk, { isUsb: true, isScsi: false }),
                  hidden: true, click: "dialog", colour: Style.warningColor, emoji: "\u{1F50C}",
                  systemBadge: true, readOnlyBadge: false },
                { tag: "read-only card", drive: Object.assign({}, card, { isReadOnly: true }), hidden: false,
                  click: "nothing", colour: Style.primaryColor, emoji: "\u{1F50C}", systemBadge: false,
                  readOnlyBadge: true },
                { tag: "read-only system disk", drive: Object.assign({}, systemDisk, { isReadOnly: true }),
                  hidden: true, click: "nothing", colour: Style.warningColor, emoji: "\u{1F4BF}",
                  systemBadge: true, readOnlyBadge: true },
                { tag: "MMC card, neither USB nor SCSI", drive: { device: "/dev/mmcblk0", description: "SD",
                                                                  size: 15931539456 },
                  hidden: false, click: "select", colour: Style.successColor, emoji: "\u{1F4BE}",
                  systemBadge: false, readOnlyBadge: false },
            ]
        }

        function test_rowRules(data) {
            setDrives([data.drive])
            const item = row(0)
            compare(item.visible, !data.hidden, "shown while system disks are hidden")
            compare(item.height, data.hidden ? 0 : 72)
            compare(child(item, "driveCard").visible, !data.hidden)
            compare(child(page(), "emptyText").visible, data.hidden, "the hint shows while no row does")

            showSystemDrives()
            compare(item.visible, true)
            compare(item.height, 72)
            verify(Qt.colorEqual(child(item, "driveIcon").color, data.colour))
            compare(child(item, "driveEmoji").text, data.emoji)
            compare(child(item, "systemBadge").visible, data.systemBadge)
            compare(child(item, "readOnlyBadge").visible, data.readOnlyBadge)

            clickDrive(0)
            const name = data.drive.description !== "" ? data.drive.description : data.drive.device
            switch (data.click) {
            case "select":
                compareSelection(data.drive.device, name, data.drive.size)
                verify(!dialog().visible)
                verify(child(item, "driveCard").selected)
                verify(child(page(), "nextButton").enabled)
                break
            case "dialog":
                waitForPopup(dialog(), true)
                compareSelection("", "", 0)
                compare(dialog().targetDevice, data.drive.device)
                compare(dialog().targetName, name)
                compare(dialog().targetSize, data.drive.size)
                verify(!child(page(), "nextButton").enabled)
                break
            case "nothing":
                wait(50)
                verify(!dialog().visible && !dialog().opened)
                compareSelection("", "", 0)
                verify(!child(page(), "nextButton").enabled)
                break
            }
        }

        function test_systemDiskConfirmation_data() {
            return [
                { tag: "accept", how: "accept", chosen: true },
                { tag: "cancel button", how: "reject", chosen: false },
                { tag: "Escape", how: "escape", chosen: false },
                { tag: "press outside", how: "outside", chosen: false },
            ]
        }

        function test_systemDiskConfirmation(data) {
            setDrives([card, systemDisk])
            selectCardFirst()
            showSystemDrives()
            clickDrive(systemDiskRow)
            waitForPopup(dialog(), true)
            compare(child(dialog().contentItem, "targetText").text, "Samsung SSD 980 (/dev/nvme0n1, 476.9 GB)")
            switch (data.how) {
            case "accept":
                mouseClick(child(dialog().footer, "acceptButton"))
                break
            case "reject":
                mouseClick(child(dialog().footer, "rejectButton"))
                break
            case "escape":
                keyClick(Qt.Key_Escape)
                break
            case "outside":
                mouseClick(root, 5, root.height - 5)
                break
            }
            waitForPopup(dialog(), false)
            if (data.chosen)
                compareSelection("/dev/nvme0n1", "Samsung SSD 980", 512110190592)
            else
                compareSelection("/dev/sdb", "SD Card Reader", 31914983424)
        }

        function test_eachOpeningCopiesTheClickedRow() {
            const other = { device: "/dev/sdc", description: "", size: 2048, isSystem: true }
            setDrives([systemDisk, other])
            showSystemDrives()
            clickDrive(0)
            waitForPopup(dialog(), true)
            mouseClick(child(dialog().footer, "rejectButton"))
            waitForPopup(dialog(), false)
            clickDrive(1)
            waitForPopup(dialog(), true)
            compare(child(dialog().contentItem, "targetText").text, "/dev/sdc (2.0 KB)")
            mouseClick(child(dialog().footer, "acceptButton"))
            waitForPopup(dialog(), false)
            compareSelection("/dev/sdc", "/dev/sdc", 2048)
        }

        function chooseSystemDisk() {
            setDrives([card, systemDisk])
            showSystemDrives()
            clickDrive(systemDiskRow)
            waitForPopup(dialog(), true)
            mouseClick(child(dialog().footer, "acceptButton"))
            waitForPopup(dialog(), false)
        }

        // Next goes on with the chosen disk only while the page shows it:
        // hiding system disks again hides the others, never the chosen one.
        function test_hidingKeepsTheChosenDiskInView() {
            chooseSystemDisk()
            mouseClick(child(page(), "hideSystemCheckbox"))
            verify(page().hideSystemDrives)
            verify(row(systemDiskRow).visible)
            verify(child(row(systemDiskRow), "driveCard").selected)
            compare(wizard.selectedDrive, "/dev/nvme0n1")
            verify(child(page(), "nextButton").enabled)
            compare(child(page(), "emptyText").visible, false)

            // Another choice lets the system disk go out of view again.
            clickDrive(cardRow)
            verify(!row(systemDiskRow).visible)
        }

        // A new page hides system disks again, but shows the one chosen on an earlier visit.
        function test_returnVisitShowsTheChosenSystemDisk() {
            chooseSystemDisk()
            clickChild(page(), "nextButton")
            waitForIdle()
            goBack()
            goBack()
            verify(page() instanceof ImageSelectionStep)
            goNext()
            verify(child(page(), "hideSystemCheckbox").checked)
            verify(row(systemDiskRow).visible, "the chosen disk is shown")
            verify(child(row(systemDiskRow), "driveCard").selected)
            verify(child(page(), "nextButton").enabled)
        }

        function test_listTexts_data() {
            return [
                { tag: "no rows", drives: [], error: "", empty: true },
                { tag: "no rows and an error", drives: [], error: "udev is not running", empty: true },
                { tag: "rows and an error", drives: [card], error: "udev is not running", empty: false },
                { tag: "only hidden system disks", drives: [systemDisk], error: "", empty: true },
                { tag: "only system disks, shown", drives: [systemDisk], shown: true, error: "", empty: false },
                { tag: "a card beside hidden system disks", drives: [systemDisk, card], error: "", empty: false },
            ]
        }

        function test_listTexts(data) {
            setDrives(data.drives)
            if (data.shown)
                showSystemDrives()
            if (data.error !== "")
                setScanError(data.error)
            compare(child(page(), "emptyText").visible, data.empty)
            const error = child(page(), "scanError")
            compare(error.visible, data.error !== "")
            if (data.error !== "")
                compare(error.text, "设备扫描出错：" + data.error)
        }

        function test_secondLine_data() {
            return [
                { tag: "two mount points", mountpoints: ["/media/a", "/media/b"], shown: "/media/a, /media/b" },
                { tag: "none", mountpoints: [], shown: "" },
            ]
        }

        function test_secondLine(data) {
            setDrives([Object.assign({}, card, { mountpoints: data.mountpoints, description: "" })])
            const item = row(0)
            compare(child(item, "driveName").text, "/dev/sdb")
            compare(child(item, "devicePath").text, "/dev/sdb")
            compare(child(item, "driveSize").text, "29.7 GB")
            compare(child(item, "mountSeparator").visible, data.shown !== "")
            compare(child(item, "mountpoints").visible, data.shown !== "")
            if (data.shown !== "")
                compare(child(item, "mountpoints").text, data.shown)
        }

        function test_summary_data() {
            return [
                { tag: "image with its size", image: { imageId: "a", name: "Olvane 2.1", extractSize: 7516192768 },
                  name: "Olvane 2.1", size: "7.0 GB" },
                { tag: "no size", image: { imageId: "a", name: "Olvane" }, name: "Olvane", size: "0 B" },
                { tag: "no image", image: {}, name: "", size: "0 B" },
            ]
        }

        function test_summary(data) {
            wizard.selectedImage = data.image
            compare(child(page(), "imageName").text, data.name)
            compare(child(page(), "imageSize").text, data.size)
        }

        // The choice is the row the user chose: when it leaves the list the
        // choice ends and the page says so; what comes under its path later is
        // another disk, even one alike in everything the kernel tells.
        function test_choiceEndsWithItsRow_data() {
            return [
                { tag: "the disk goes", after: [[]] },
                { tag: "goes and comes back alike", after: [[], [card]] },
                { tag: "another medium in the reader", after: [[Object.assign({}, card, { diskSeq: 9 })]] },
            ]
        }

        function test_choiceEndsWithItsRow(data) {
            setDrives([Object.assign({}, card, { diskSeq: 8 })])
            verify(!choiceNote().visible)
            clickDrive(0)
            compareSelection("/dev/sdb", "SD Card Reader", 31914983424)
            for (const snapshot of data.after)
                setDrives(snapshot)
            compareSelection("", "", 0)
            compare(wizard.selectedDriveId, -1)
            verify(!child(page(), "nextButton").enabled)
            verify(choiceNote().visible)
            compare(choiceNote().text, "所选存储设备已被移除或更换，请重新选择。")
            if (data.after[data.after.length - 1].length > 0)
                verify(!child(row(0), "driveCard").selected, "another disk on the path is not the chosen one")

            setDrives([card])
            clickDrive(0)
            verify(!choiceNote().visible, "a new choice ends the note")
        }

        // New mount points show in the row, which stays where it is and chosen.
        function test_rowFollowsItsMounts() {
            setDrives([Object.assign({}, card, { mountpoints: [] })])
            clickDrive(0)
            const item = row(0)
            setDrives([card])
            compare(row(0), item)
            compare(child(item, "mountpoints").text, "/media/user/BOOT, /media/user/rootfs")
            verify(child(item, "driveCard").selected)
            verify(list().settled, "a row updated in place moves nothing")
        }

        // The disk leaves while the user is on the settings page: Back finds
        // no choice and a page that says why, and a fresh page the same.
        function test_chosenDiskGoesUnderALaterPage() {
            setDrives([card])
            clickDrive(0)
            clickChild(page(), "nextButton")
            waitForIdle()
            verify(page() instanceof CustomizationStep)
            setDrives([])
            compare(wizard.selectedDrive, "")
            goBack()
            verify(!child(page(), "nextButton").enabled)
            verify(choiceNote().visible)

            // Chosen again, then gone while the page is not on the stack at all.
            setDrives([card])
            clickDrive(0)
            goBack()
            setDrives([])
            goNext()
            compareSelection("", "", 0)
            verify(!child(page(), "nextButton").enabled)
            verify(choiceNote().visible)
        }

        function disk(device, extra) {
            return Object.assign({ device: device, description: "Card " + device.slice(-3), size: 15931539456,
                                   isUsb: true }, extra || {})
        }

        // The pointer pressed on one disk; before the release the rows change
        // under it. The click chooses the pressed disk or nothing, never the
        // disk that now lies under the pointer, and opens no confirmation.
        function test_rowsChangeBetweenPressAndRelease_data() {
            const sdb = disk("/dev/sdb"), sdc = disk("/dev/sdc"), sdd = disk("/dev/sdd")
            return [
                { tag: "a disk added above", before: [sdb, sdc], pressed: 1, after: [disk("/dev/sda"), sdb, sdc] },
                { tag: "a disk removed above", before: [sdb, sdc, sdd], pressed: 1, after: [sdc, sdd] },
                { tag: "the pressed disk removed", before: [sdb, sdc, sdd], pressed: 1, after: [sdb, sdd] },
                { tag: "another disk on the pressed path", before: [sdb, sdc], pressed: 1,
                  after: [sdb, disk("/dev/sdc", { description: "Other", size: 31914983424 })] },
                { tag: "a system disk moves under the pointer", before: [sdb, sdc], pressed: 1,
                  after: [sdb, disk("/dev/sdbb", { isSystem: true }), sdc], systemShown: true },
                { tag: "a disk added below", before: [sdb, sdc], pressed: 0, after: [sdb, sdc, sdd] },
            ]
        }

        function test_rowsChangeBetweenPressAndRelease(data) {
            if (data.systemShown)
                showSystemDrives()
            setDrives(data.before)
            const pressedDevice = data.before[data.pressed].device
            const item = row(data.pressed)
            const point = item.mapToItem(root, item.width / 2, item.height / 2)
            mousePress(root, point.x, point.y)
            setDrives(data.after)
            mouseRelease(root, point.x, point.y)
            verify(wizard.selectedDrive === "" || wizard.selectedDrive === pressedDevice,
                   "chose " + wizard.selectedDrive)
            verify(!dialog().visible, "no confirmation opens")

            // Once the rows have settled, a click chooses what lies under it.
            tryVerify(() => list().settled)
            const under = list().view.itemAt(point.x - list().mapToItem(root, 0, 0).x,
                                             point.y - list().mapToItem(root, 0, 0).y + list().view.contentY)
            mouseClick(root, point.x, point.y)
            if (!under.isSystem)
                compare(wizard.selectedDrive, under.device)
        }

        // Rows that changed a moment ago may not be where the user saw them:
        // a press then chooses nothing, by pointer or by key.
        function test_noChoiceWhileTheRowsHaveJustChanged() {
            list().settleTime = 60000
            setDrives([disk("/dev/sdb"), disk("/dev/sdc")])
            verify(!list().settled)
            mouseClick(list().itemAtIndex(1))
            compare(wizard.selectedDrive, "")
            list().forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(wizard.selectedDrive, "")

            // A choice refused so is not lost without a word.
            compare(choiceNote().text, "设备列表刚刚发生变化，请再次选择。")
            verify(choiceNote().visible)

            list().settleTime = 1
            tryVerify(() => list().settled)
            mouseClick(list().itemAtIndex(1))
            compare(wizard.selectedDrive, "/dev/sdc")
        }

        // The confirmation names the disk it was opened for; when that disk
        // goes, it closes without choosing, whatever takes its path.
        function test_confirmationOfADiskThatGoes_data() {
            const target = disk("/dev/sdc", { isSystem: true, description: "Backup disk" })
            return [
                { tag: "the disk goes", after: [disk("/dev/sdb")], closes: true },
                { tag: "another disk takes its path", after: [disk("/dev/sdb"), Object.assign({}, target,
                                                             { size: 31914983424 })], closes: true },
                { tag: "another disk comes", after: [disk("/dev/sda"), disk("/dev/sdb"), target], closes: false },
            ]
        }

        function test_confirmationOfADiskThatGoes(data) {
            const target = disk("/dev/sdc", { isSystem: true, description: "Backup disk" })
            setDrives([disk("/dev/sdb"), target])
            showSystemDrives()
            clickDrive(1)
            waitForPopup(dialog(), true)
            setDrives(data.after)
            if (data.closes) {
                waitForPopup(dialog(), false)
                compareSelection("", "", 0)
                return
            }
            verify(dialog().opened)
            compare(child(dialog().contentItem, "targetText").text, "Backup disk (/dev/sdc, 14.8 GB)")
            mouseClick(child(dialog().footer, "acceptButton"))
            waitForPopup(dialog(), false)
            compareSelection("/dev/sdc", "Backup disk", 15931539456)
        }

        // The keyboard reaches every control in reading order, rows included
        // and hidden rows skipped, and Space or Return choose the framed row.
        function test_keyboard() {
            setDrives([card, systemDisk, disk("/dev/sdc")])
            const checkbox = child(page(), "hideSystemCheckbox")
            checkbox.forceActiveFocus(Qt.TabFocusReason)
            const stops = []
            for (let i = 0; i < 5; ++i) {
                keyClick(Qt.Key_Tab)
                const focused = root.Window.activeFocusItem
                stops.push(focused === list() ? "row " + list().currentIndex : focused.objectName)
            }
            // The NVMe disk sorts first and is hidden.
            compare(stops, ["row 1", "row 2", "backButton", "hideSystemCheckbox", "row 1"])
            verify(child(row(1), "focusFrame").visible)
            verify(!child(row(2), "focusFrame").visible)
            keyClick(Qt.Key_Down)
            compare(list().currentIndex, 2)
            keyClick(Qt.Key_Space)
            compareSelection("/dev/sdc", "Card sdc", 15931539456)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Return)
            compareSelection("/dev/sdb", "SD Card Reader", 31914983424)
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            compare(root.Window.activeFocusItem, checkbox)

            // Shift+Tab from below enters at the last shown row; the system
            // disk, once shown, takes its confirmation by key too.
            keyClick(Qt.Key_Space)
            verify(!page().hideSystemDrives)
            child(page(), "nextButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            compare(root.Window.activeFocusItem, list())
            compare(list().currentIndex, 2)
            keyClick(Qt.Key_Up)
            keyClick(Qt.Key_Up)
            compare(list().currentIndex, 0)
            keyClick(Qt.Key_Return)
            waitForPopup(dialog(), true)
            keyClick(Qt.Key_Escape)
            waitForPopup(dialog(), false)
            compareSelection("/dev/sdb", "SD Card Reader", 31914983424)
        }

        function test_visitsKeepTheCheckBoxOnlyUnderLaterPages() {
            setDrives([card, systemDisk])
            clickDrive(cardRow)
            showSystemDrives()
            clickChild(page(), "nextButton")
            waitForIdle()
            verify(page() instanceof CustomizationStep)
            goBack()
            verify(!child(page(), "hideSystemCheckbox").checked, "the same page, as it was left")

            goBack()
            verify(page() instanceof ImageSelectionStep)
            goNext()
            verify(child(page(), "hideSystemCheckbox").checked, "a new page hides system disks again")
            verify(child(row(cardRow), "driveCard").selected)
            verify(child(page(), "nextButton").enabled)
        }

        function test_englishTexts() {
            verify(testSupport.setLanguage("en_US"))
            setDrives([systemDisk])
            setScanError("timeout")
            compare(child(page(), "scanError").text, "Device scan error: timeout")
            compare(child(page(), "notice").text, "Warning: All data on the target device will be erased!")
        }
    }
}
