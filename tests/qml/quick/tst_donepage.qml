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
        name: "DoneStep"

        readonly property string imageMessage: "系统镜像已成功烧录到存储设备。\n您现在可以安全地移除 SD 卡并插入设备中。"
        readonly property string esp32Message: "ESP32 固件已成功烧录。\n请重启您的机器人以应用新固件。"
        readonly property string englishImageMessage: "The system image has been written to the storage device.\n"
                                                      + "You can now safely remove the SD card and insert it into your device."

        function test_summary_data() {
            return [
                { tag: "image write", language: "", task: "flash_image",
                  image: { name: "Olvane 2.1" }, firmware: {}, drive: "SD Card Reader", message: imageMessage,
                  lines: ["设备: Robot Dog X1", "镜像: Olvane 2.1", "目标: SD Card Reader"] },
                { tag: "image without a name", language: "", task: "flash_image",
                  image: {}, firmware: {}, drive: "SD Card Reader", message: imageMessage,
                  lines: ["设备: Robot Dog X1", "镜像: ", "目标: SD Card Reader"] },
                { tag: "ESP32 task without a drive", language: "", task: "flash_esp32",
                  image: {}, firmware: { name: "Motion 3.2" }, drive: "", message: esp32Message,
                  lines: ["设备: Robot Dog X1", "固件: Motion 3.2"] },
                { tag: "en_US", language: "en_US", task: "flash_image",
                  image: { name: "Olvane 2.1" }, firmware: {}, drive: "SD Card Reader", message: englishImageMessage,
                  lines: ["Device: Robot Dog X1", "Image: Olvane 2.1", "Target: SD Card Reader"] },
                { tag: "zh_CN drops the blanks", language: "zh_CN", task: "flash_esp32",
                  image: {}, firmware: { name: "Motion 3.2" }, drive: "", message: esp32Message,
                  lines: ["设备:Robot Dog X1", "固件:Motion 3.2"] },
            ]
        }

        function test_summary(data) {
            if (data.language !== "")
                verify(testSupport.setLanguage(data.language))
            // The page follows the task, not the step list that led to it.
            const done = showPage("DoneStep", {
                selectedTask: data.task, selectedDeviceName: "Robot Dog X1", selectedImage: data.image,
                selectedFirmware: data.firmware, selectedDriveName: data.drive
            })
            verify(done instanceof DoneStep)
            compare(child(done, "message").text, data.message)
            const lines = ["deviceLine", "contentLine", "targetLine"].map(name => child(done, name))
                                                                    .filter(line => line.visible)
                                                                    .map(line => line.text)
            compare(lines, data.lines)
            compare(child(done, "title").text, data.language === "" || data.language === "zh_CN" ? "操作完成！"
                                                                                                : "Complete!")
        }

        function test_homeStartsOver() {
            const done = showPage("DoneStep", {
                selectedDeviceId: "dog-x1", selectedDeviceName: "Robot Dog X1",
                selectedImage: { imageId: "img-1", name: "Olvane" }, selectedDrive: "/dev/sdb",
                selectedDriveName: "SD Card Reader", customizationSettings: { ssh: true }
            })
            verify(done instanceof DoneStep)
            imageWriter.simulate({ state: "succeeded" })
            clickChild(done, "homeButton")
            waitForIdle()
            compare(wizard.stackView.depth, 1)
            verify(page() instanceof DeviceSelectionStep)
            compare(wizard.selectedDrive, "")
            compare(Object.keys(wizard.customizationSettings).length, 0)
            verify(!child(page(), "nextButton").enabled)
            compare(imageWriter.state, "succeeded", "the writer is left alone")
        }
    }
}
