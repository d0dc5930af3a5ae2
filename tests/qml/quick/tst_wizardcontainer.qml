import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

TavixTestCase {
    id: testCase
    name: "WizardContainer"
    width: 800
    height: 536

    Component {
        id: containerComponent
        WizardContainer {
            anchors.fill: parent
        }
    }

    property var wizard: null

    readonly property var imageSequence: ["DeviceSelectionStep", "ImageSelectionStep", "StorageSelectionStep",
                                          "CustomizationStep", "WritingStep", "DoneStep"]
    readonly property var esp32Sequence: ["DeviceSelectionStep", "Esp32FlashStep", "DoneStep"]

    function initTest() {
        wizard = createTemporaryObject(containerComponent, testCase)
        verify(wizard)
        waitForIdle()
    }

    function waitForIdle() {
        tryCompare(wizard.stackView, "busy", false)
    }

    function pageIs(item, name) {
        switch (name) {
        case "DeviceSelectionStep": return item instanceof DeviceSelectionStep
        case "TaskSelectionStep": return item instanceof TaskSelectionStep
        case "ImageSelectionStep": return item instanceof ImageSelectionStep
        case "StorageSelectionStep": return item instanceof StorageSelectionStep
        case "CustomizationStep": return item instanceof CustomizationStep
        case "WritingStep": return item instanceof WritingStep
        case "DoneStep": return item instanceof DoneStep
        case "Esp32FlashStep": return item instanceof Esp32FlashStep
        }
        fail("unknown page " + name)
    }

    function verifyTop(name) {
        verify(pageIs(wizard.stackView.currentItem, name), "top page is " + name)
        compare(wizard.currentStep, wizard.stackView.depth - 1)
    }

    function goNext(times) {
        for (let i = 0; i < times; ++i) {
            wizard.goNext()
            waitForIdle()
        }
    }

    function goBack(times) {
        for (let i = 0; i < times; ++i) {
            wizard.goBack()
            waitForIdle()
        }
    }

    function test_start() {
        compare(wizard.currentStep, 0)
        compare(wizard.steps, ["DeviceSelectionStep"])
        compare(wizard.stackView.depth, 1)
        verifyTop("DeviceSelectionStep")
        compare(wizard.stackView.width, wizard.width)
        compare(wizard.stackView.height, wizard.height)

        // Before buildSteps there is nowhere to go.
        wizard.goNext()
        wizard.goBack()
        waitForIdle()
        compare(wizard.stackView.depth, 1)
        compare(wizard.currentStep, 0)
    }

    function test_steps_data() {
        const rows = []
        for (let n = 1; n <= 5; ++n) {
            rows.push({ tag: "image " + n, esp32: false, nexts: n, top: imageSequence[n], step: n,
                        sequence: imageSequence, task: "flash_image" })
        }
        rows.push({ tag: "image past the done page", esp32: false, nexts: 6, top: "DoneStep", step: 5,
                    sequence: imageSequence, task: "flash_image" })
        for (let m = 1; m <= 2; ++m) {
            rows.push({ tag: "esp32 " + m, esp32: true, nexts: m, top: esp32Sequence[m], step: m,
                        sequence: esp32Sequence, task: "flash_esp32" })
        }
        rows.push({ tag: "esp32 past the done page", esp32: true, nexts: 3, top: "DoneStep", step: 2,
                    sequence: esp32Sequence, task: "flash_esp32" })
        rows.push({ tag: "a missing flag counts as false", esp32: undefined, nexts: 1, top: "ImageSelectionStep",
                    step: 1, sequence: imageSequence, task: "flash_image" })
        return rows
    }

    function test_steps(data) {
        wizard.buildSteps(data.esp32)
        compare(wizard.steps, data.sequence)
        compare(wizard.selectedTask, data.task)
        compare(wizard.selectedDeviceIsEsp32, data.esp32 === true)
        // buildSteps leaves the stack alone.
        compare(wizard.stackView.depth, 1)
        compare(wizard.currentStep, 0)

        goNext(data.nexts)
        compare(wizard.currentStep, data.step)
        compare(wizard.stackView.depth, data.step + 1)
        verifyTop(data.top)
    }

    function test_backThenAnotherKindOfModel() {
        wizard.buildSteps(false)
        goNext(2)
        verifyTop("StorageSelectionStep")
        const storagePage = wizard.stackView.currentItem
        goBack(2)
        verifyTop("DeviceSelectionStep")
        compare(wizard.currentStep, 0)
        // goBack with one page left does nothing.
        goBack(1)
        compare(wizard.stackView.depth, 1)
        compare(wizard.currentStep, 0)

        wizard.buildSteps(true)
        goNext(1)
        verifyTop("Esp32FlashStep")
        compare(wizard.selectedTask, "flash_esp32")
        verify(wizard.stackView.find(item => item === storagePage) === null)
    }

    function test_backKeepsChoicesAndForwardMakesANewPage() {
        wizard.buildSteps(false)
        goNext(3)
        const customizationPage = wizard.stackView.currentItem
        wizard.customizationSettings = { hostname: "robot" }
        goNext(1)
        verifyTop("WritingStep")
        const firstWritingPage = wizard.stackView.currentItem
        goBack(1)
        verify(wizard.stackView.currentItem === customizationPage, "the covered page stayed alive")
        compare(wizard.customizationSettings.hostname, "robot")
        goNext(1)
        verifyTop("WritingStep")
        verify(wizard.stackView.currentItem !== firstWritingPage, "a new writing page")
    }

    function test_pushAndPopSlideInFromOppositeSides() {
        wizard.buildSteps(false)
        // A push enters from the right and fades in.
        verifyAnimated(Style.animDuration, () => wizard.goNext(), () => [
            { target: wizard.stackView.currentItem, property: "x", from: 50, to: 0 },
            { target: wizard.stackView.currentItem, property: "opacity", from: 0, to: 1 },
        ])
        waitForIdle()

        // A pop enters from the left.
        verifyAnimated(Style.animDuration, () => wizard.goBack(), () => [
            { target: wizard.stackView.currentItem, property: "x", from: -50, to: 0 },
            { target: wizard.stackView.currentItem, property: "opacity", from: 0, to: 1 },
        ])
        waitForIdle()
    }

    function test_goToStart() {
        wizard.buildSteps(false)
        goNext(5)
        verifyTop("DoneStep")
        const firstPage = wizard.stackView.get(0)
        wizard.selectedDeviceId = "dog"
        wizard.selectedDeviceName = "Robot Dog"
        wizard.selectedImage = { imageId: "img-1" }
        wizard.selectedFirmware = { firmwareId: "fw-1" }
        wizard.selectedDrive = "/dev/sdb"
        wizard.selectedDriveName = "Card"
        wizard.selectedDriveSize = 31914983424
        wizard.customizationSettings = { hostname: "robot" }

        wizard.goToStart()
        waitForIdle()
        compare(wizard.stackView.depth, 1)
        verifyTop("DeviceSelectionStep")
        verify(wizard.stackView.currentItem !== firstPage, "a fresh device page")
        compare(wizard.currentStep, 0)
        compare(wizard.steps, ["DeviceSelectionStep"])
        compare(wizard.selectedTask, "")
        compare(wizard.selectedDeviceId, "")
        compare(wizard.selectedDeviceName, "")
        compare(wizard.selectedDeviceIsEsp32, false)
        compare(Object.keys(wizard.selectedImage).length, 0)
        compare(Object.keys(wizard.selectedFirmware).length, 0)
        compare(wizard.selectedDrive, "")
        compare(wizard.selectedDriveName, "")
        compare(wizard.selectedDriveSize, 0)
        compare(Object.keys(wizard.customizationSettings).length, 0)

        goNext(1)
        compare(wizard.stackView.depth, 1, "the sequence starts over too")
    }

    function test_pagesReachTheContainerByItsId() {
        wizard.selectedDeviceName = "Robot Dog"
        const page = wizard.stackView.push(Qt.resolvedUrl("PageProbe.qml"))
        waitForIdle()
        compare(page.deviceName, "Robot Dog")
        page.choose("Robot Arm")
        compare(wizard.selectedDeviceName, "Robot Arm")
    }

    function test_goToStartGivesNewEmptyObjects() {
        const keptImage = { imageId: "img-1" }
        wizard.selectedImage = keptImage
        wizard.goToStart()
        waitForIdle()
        verify(wizard.selectedImage !== keptImage)
        compare(keptImage.imageId, "img-1", "a map kept elsewhere is left alone")
    }
}
