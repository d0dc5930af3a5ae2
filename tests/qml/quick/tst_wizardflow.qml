import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

// Both flows of the wizard in the real main window, by clicks, with the
// catalogue's answers arriving through the window's own handlers.
TavixTestCase {
    id: testCase
    name: "WizardFlow"

    property var window: null
    property var wizard: null

    function initTest() {
        window = createMainWindow()
        wizard = child(window, "wizardRoot")
        apiClient.devicesReady([
            { id: "dog-x1", name: "Robot Dog X1", category: "robot_dog", has_esp32: true },
            { id: "arm-mk2", name: "Arm (mk2)", category: "robot_arm" },
            { id: "rover", name: "Rover R1", category: "wheeled" },
        ])
    }

    function page() {
        return wizard.stackView.currentItem
    }

    function waitForPage(type) {
        tryVerify(() => page() instanceof type && !wizard.stackView.busy, 10000)
        waitForPolish(page())
        return page()
    }

    function click(name, parent) {
        const item = child(parent || page(), name)
        verify(item.visible && item.enabled, name + " can be clicked")
        mouseClick(item)
    }

    function clickRow(listName, index) {
        const list = child(page(), listName)
        let row = null
        tryVerify(() => (row = list.itemAtIndex(index)) !== null)
        tryVerify(() => list.settled, 10000, "rows settled")
        mouseClick(row)
    }

    function test_imageFlow() {
        clickRow("deviceList", 1)
        click("nextButton")
        compare(apiClient.requests, ["images:arm-mk2"])
        waitForPage(ImageSelectionStep)
        apiClient.imagesReady("arm-mk2", [{ id: "img-1", name: "Olvane 2.0" },
                                          { id: "img-2", name: "Olvane 2.1", extract_size: 4096, is_latest: true }])
        compare(wizard.selectedImage.imageId, "img-2")
        click("nextButton")

        waitForPage(StorageSelectionStep)
        driveSnapshots.setDisks([{ device: "/dev/sdb", description: "SD Card Reader", size: 31914983424, isUsb: true,
                                   isRemovable: true }])
        clickRow("driveListView", 0)
        compare(wizard.selectedDrive, "/dev/sdb")
        click("nextButton")

        waitForPage(CustomizationStep)
        child(page(), "userPasswordField").text = "s3cret"
        click("saveButton")
        const confirm = child(page(), "confirmDialog")
        tryCompare(confirm, "opened", true)
        mouseClick(confirm.standardButton(Dialog.Ok))

        waitForPage(WritingStep)
        compare(apiClient.requests, ["images:arm-mk2", "signed-image:img-2"])
        apiClient.signedImageUrlReady("img-2", "https://cdn.example.com/a.img.xz", 100, 4096, "ab")
        // The disk goes to the writer as the row the user chose, at the confirmation and at the start.
        const dst = "setDst /dev/sdb 31914983424 drive " + wizard.selectedDriveId
        verify(wizard.selectedDriveId > 0)
        compare(imageWriter.calls, [dst,
                                    "setSrc https://cdn.example.com/a.img.xz 100 4096 ab",
                                    dst,
                                    "setCustomization hostname,ssh,timezone,user",
                                    "startWrite"])
        imageWriter.simulate({ state: "succeeded", statusText: "Write successful" })
        imageWriter.writeSucceeded()

        const done = waitForPage(DoneStep)
        compare(child(done, "contentLine").text, "镜像: Olvane 2.1")
        compare(child(done, "targetLine").text, "目标: SD Card Reader")
        click("homeButton")
        waitForPage(DeviceSelectionStep)
        compare(wizard.stackView.depth, 1)
        compare(Object.keys(wizard.customizationSettings).length, 0)
    }

    // A late image list of a model chosen before never fills the list of the
    // model chosen now, and Next waits for the model's own list.
    function test_anotherModelNeverOffersTheEarlierImages() {
        clickRow("deviceList", 1)
        click("nextButton")
        waitForPage(ImageSelectionStep)
        click("backButton")
        waitForPage(DeviceSelectionStep)
        clickRow("deviceList", 2)
        click("nextButton")
        compare(apiClient.requests, ["images:arm-mk2", "images:rover"])
        const imagePage = waitForPage(ImageSelectionStep)

        apiClient.imagesReady("arm-mk2", [{ id: "arm-img", name: "Arm OS", is_latest: true }])
        compare(imageListModel.count, 0)
        compare(wizard.selectedImage.imageId, undefined)
        verify(!child(imagePage, "nextButton").enabled)

        apiClient.imagesReady("rover", [{ id: "rover-img", name: "Rover OS" }])
        compare(imageListModel.count, 1)
        compare(wizard.selectedImage.imageId, "rover-img")
        verify(child(imagePage, "nextButton").enabled)
    }

    function test_esp32Flow() {
        clickRow("deviceList", 0)
        click("nextButton")
        compare(apiClient.requests, ["firmware:dog-x1"])
        waitForPage(Esp32FlashStep)
        apiClient.firmwareReady("dog-x1", [{ id: "fw-7", name: "Motion 3.2", firmware_type: "serial" }])
        clickRow("firmwareList", 0)
        testLog.expectDebug("Start ESP32 flash: serial fw-7")
        click("startButton")
        verify(page() instanceof Esp32FlashStep)
        click("backButton")
        waitForPage(DeviceSelectionStep)
        compare(wizard.currentStep, 0)
    }
}
