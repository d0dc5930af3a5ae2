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
            verify(!child(page(), "emptyText").visible, "the row counts, shown or not")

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
            compare(child(dialog().contentItem, "targetText").text, "Samsung SSD 980 (476.9 GB)")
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

        function test_hidingKeepsTheSelection() {
            setDrives([card, systemDisk])
            showSystemDrives()
            clickDrive(systemDiskRow)
            waitForPopup(dialog(), true)
            mouseClick(child(dialog().footer, "acceptButton"))
            waitForPopup(dialog(), false)
            mouseClick(child(page(), "hideSystemCheckbox"))
            verify(page().hideSystemDrives)
            verify(!row(systemDiskRow).visible)
            compare(wizard.selectedDrive, "/dev/nvme0n1")
            verify(child(page(), "nextButton").enabled)
        }

        function test_listTexts_data() {
            return [
                { tag: "no rows", drives: [], error: "", empty: true },
                { tag: "no rows and an error", drives: [], error: "udev is not running", empty: true },
                { tag: "rows and an error", drives: [card], error: "udev is not running", empty: false },
                { tag: "only hidden system disks", drives: [systemDisk], error: "", empty: false },
            ]
        }

        function test_listTexts(data) {
            setDrives(data.drives)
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

        function test_selectionFollowsTheDevicePath() {
            setDrives([card])
            clickDrive(0)
            setDrives([])
            compare(wizard.selectedDrive, "/dev/sdb", "a disk that goes stays chosen")
            verify(child(page(), "nextButton").enabled)
            setDrives([Object.assign({}, card, { description: "Other Reader" })])
            verify(child(row(0), "driveCard").selected)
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
