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
        name: "Esp32FlashStep"

        readonly property var firmware: [
            { id: "fw-7", name: "Motion 3.2", version: "3.2.0", description: "Gait tuning", firmware_type: "serial",
              is_latest: true },
            { id: "fw-8", name: "Motion OTA 3.2", version: "3.2.0", description: "Over the air", firmware_type: "ota" },
            { id: "fw-6", name: "Motion 3.1", version: "3.1.0", description: "Older", firmware_type: "serial" },
            { id: "fw-9", name: "Bootloader", version: "1.0", description: "Not offered", firmware_type: "jtag" },
        ]

        function initPageTest() {
            showPage("Esp32FlashStep", { selectedDeviceId: "dog-x1", selectedDeviceName: "Robot Dog X1" })
            firmwareListModel.loadFromJson(firmware)
            tryCompare(child(page(), "firmwareList"), "count", firmware.length)
        }

        function card(index) {
            return child(rowItem(child(page(), "firmwareList"), index), "firmwareCard")
        }

        // The cards shown, top to bottom, by firmware id.
        function shownCards() {
            waitForItemPolished(child(page(), "firmwareList"))
            const shown = []
            for (let i = 0; i < firmware.length; ++i) {
                const row = rowItem(child(page(), "firmwareList"), i)
                if (row.visible && row.height > 0)
                    shown.push({ id: firmware[i].id, y: row.y })
            }
            shown.sort((a, b) => a.y - b.y)
            return shown
        }

        function test_cardsOfTheModeOnly_data() {
            return [
                { tag: "serial", mode: "serial", button: "serialButton", ids: ["fw-7", "fw-6"] },
                { tag: "OTA", mode: "ota", button: "otaButton", ids: ["fw-8"] },
            ]
        }

        function test_cardsOfTheModeOnly(data) {
            clickChild(page(), "otaButton")
            clickChild(page(), data.button)
            compare(page().flashMode, data.mode)
            const shown = shownCards()
            compare(shown.map(entry => entry.id), data.ids)
            // Packed one after the other: 70 high, 8 apart.
            for (let i = 0; i < shown.length; ++i)
                compare(shown[i].y, i * 78)
            compare(child(page(), "addressRow").visible, data.mode === "ota")
            verify(!child(page(), data.button).outline)
            verify(child(page(), data.mode === "ota" ? "serialButton" : "otaButton").outline)
        }

        function test_startNeedsFirmwareAndInOtaAnAddress() {
            const start = child(page(), "startButton")
            verify(!start.enabled)
            mouseClick(card(0))
            compare(wizard.selectedFirmware.firmwareId, "fw-7")
            verify(card(0).selected)
            verify(start.enabled)

            clickChild(page(), "otaButton")
            compare(wizard.selectedFirmware.firmwareId, "fw-7", "the mode leaves the choice alone")
            verify(!card(1).selected)
            verify(!start.enabled)
            mouseClick(child(page(), "addressField"))
            keyClick("1")
            compare(page().otaIpAddress, "1")
            verify(start.enabled)

            child(page(), "addressField").text = ""
            verify(!start.enabled)
            clickChild(page(), "serialButton")
            verify(start.enabled)
        }

        function test_startWritesOneLogLinePerClick_data() {
            return [
                { tag: "serial", mode: "serial", row: 0, line: "Start ESP32 flash: serial fw-7" },
                { tag: "OTA", mode: "ota", row: 1, line: "Start ESP32 flash: ota fw-8" },
            ]
        }

        function test_startWritesOneLogLinePerClick(data) {
            page().flashMode = data.mode
            page().otaIpAddress = "192.168.1.20"
            mouseClick(card(data.row))
            testLog.expectDebug(data.line)
            testLog.expectDebug(data.line)
            clickChild(page(), "startButton")
            clickChild(page(), "startButton")
            verify(page() instanceof Esp32FlashStep, "the page does not move on")
            compare(imageWriter.calls, [])
            compare(apiClient.requests, [])
        }

        function test_backKeepsTheChoice() {
            mouseClick(card(2))
            clickChild(page(), "backButton")
            waitForIdle()
            verify(page() instanceof DeviceSelectionStep)
            const again = goNext()
            compare(again.flashMode, "serial")
            compare(again.otaIpAddress, "")
            tryCompare(child(again, "firmwareList"), "count", firmware.length)
            verify(card(2).selected)
        }

        function test_cardTexts() {
            verify(testSupport.setLanguage("en_US"))
            compare(child(page(), "subtitle").text, "Upgrade the ESP32 motion control firmware of Robot Dog X1")
            verify(child(card(0), "latestBadge").visible)
            verify(!child(card(2), "latestBadge").visible)
            compare(child(card(0), "firmwareDescription").text, "Gait tuning")
        }
    }
}
