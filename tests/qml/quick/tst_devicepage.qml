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
        name: "DeviceSelectionStep"

        readonly property var dog: ({
            id: "dog-x1", name: "Robot Dog X1", category: "robot_dog", description: "A <b>quick</b> dog",
            icon_url: "", images: ["qrc:/icons/logo-white.png", "qrc:/icons/logo-full-gray.png"],
            doc_url: "https://docs.example.com/x1", has_esp32: true
        })
        readonly property var arm: ({
            id: "arm-mk2", name: "Arm (mk2)", category: "robot_arm", description: "Six axes",
            icon_url: "qrc:/icons/app-icon.png", images: [], doc_url: "", has_esp32: false
        })

        function loadDevices(devices) {
            deviceListModel.loadFromJson(devices)
            const list = child(page(), "deviceList")
            tryCompare(list, "count", devices.length)
            return list
        }

        function clickRow(index) {
            const row = rowItem(child(page(), "deviceList"), index)
            mouseClick(row)
            return row
        }

        function test_beforeTheListArrives() {
            const list = child(page(), "deviceList")
            compare(list.count, 0)
            verify(!child(page(), "nextButton").enabled)
            verify(child(page(), "placeholder").visible)
            verify(!child(page(), "details").visible)

            // The busy indicator follows the client's one loading flag.
            const busy = child(page(), "busyIndicator")
            verify(!busy.visible)
            apiClient.setLoading(true)
            verify(busy.visible && busy.running)
            apiClient.setLoading(false)
            verify(!busy.visible)
        }

        function test_details_data() {
            return [
                { tag: "dog with ESP32, pictures and documentation", device: dog, badge: true,
                  category: "机器狗", pictures: 2, doc: true, letter: "R" },
                { tag: "arm with an icon and nothing else", device: arm, badge: false,
                  category: "机械臂", pictures: 0, doc: false },
                { tag: "wheeled", device: Object.assign({}, arm, { category: "wheeled" }), badge: false,
                  category: "轮式机器人", pictures: 0, doc: false },
                { tag: "unknown category", device: Object.assign({}, arm, { category: "tank" }), badge: false,
                  category: "其他设备", pictures: 0, doc: false },
                { tag: "no category", device: { id: "x", name: "Rover" }, badge: false,
                  category: "其他设备", pictures: 0, doc: false, letter: "R" },
                { tag: "empty name", device: { id: "x", name: "" }, badge: false,
                  category: "其他设备", pictures: 0, doc: false, letter: "" },
                { tag: "name outside the BMP", device: { id: "x", name: "\u{1F916} Bot" }, badge: false,
                  category: "其他设备", pictures: 0, doc: false, letter: "\u{1F916}" },
            ]
        }

        function test_details(data) {
            const list = loadDevices([data.device])
            const row = rowItem(list, 0)
            const hasIcon = (data.device.icon_url || "") !== ""
            compare(child(row, "icon").visible, hasIcon)
            compare(child(row, "letterIcon").visible, !hasIcon)
            if (!hasIcon)
                compare(child(row, "letter").text, data.letter)

            mouseClick(row)
            compare(wizard.selectedDeviceId, data.device.id)
            compare(wizard.selectedDeviceName, data.device.name)
            compare(page().selectedDevice.deviceId, data.device.id)
            verify(!child(page(), "placeholder").visible)
            verify(child(page(), "details").visible)
            compare(child(page(), "detailName").text, data.device.name)
            compare(child(page(), "esp32Badge").visible, data.badge)
            compare(child(page(), "category").text, data.category)
            compare(child(page(), "description").text, data.device.description || "")
            compare(child(page(), "description").textFormat, Text.PlainText)
            compare(child(page(), "pictures").visible, data.pictures > 0)
            compare(child(page(), "docLink").visible, data.doc)
            verify(child(page(), "nextButton").enabled)
        }

        function test_categoryLabelsInEnglish_data() {
            return [
                { tag: "robot_dog", category: "robot_dog", label: "Robot Dog" },
                { tag: "robot_arm", category: "robot_arm", label: "Robot Arm" },
                { tag: "wheeled", category: "wheeled", label: "Wheeled Robot" },
                { tag: "other", category: "Robot_Dog", label: "Other Device" },
            ]
        }

        function test_categoryLabelsInEnglish(data) {
            verify(testSupport.setLanguage("en_US"))
            loadDevices([Object.assign({}, arm, { category: data.category })])
            clickRow(0)
            compare(child(page(), "category").text, data.label)
            compare(child(page(), "placeholder").text, "← Select a device to view details")
        }

        function test_selectedRowLook() {
            loadDevices([dog, arm])
            const first = rowItem(child(page(), "deviceList"), 0)
            const second = clickRow(1)
            compare(second.border.width, 2)
            tryVerify(() => Qt.colorEqual(second.color, Style.cardSelectedColor))
            compare(first.border.width, 0)
            // A click on another row moves the selection and the details.
            clickRow(0)
            compare(first.border.width, 2)
            compare(second.border.width, 0)
            compare(child(page(), "detailName").text, "Robot Dog X1")
        }

        function test_emptyIdCanBeShownButNotChosen() {
            loadDevices([{ id: "", name: "Prototype" }])
            clickRow(0)
            compare(child(page(), "detailName").text, "Prototype")
            verify(!child(page(), "nextButton").enabled)
        }

        function test_next_data() {
            return [
                { tag: "ESP32 model", row: 0, request: "firmware:dog-x1", esp32: true,
                  steps: esp32Sequence, task: "flash_esp32" },
                { tag: "model without ESP32", row: 1, request: "images:arm-mk2", esp32: false,
                  steps: imageSequence, task: "flash_image" },
            ]
        }

        function test_next(data) {
            loadDevices([dog, arm])
            clickRow(data.row)
            clickChild(page(), "nextButton")
            compare(apiClient.requests, [data.request])
            compare(wizard.steps, data.steps)
            compare(wizard.selectedTask, data.task)
            compare(wizard.selectedDeviceIsEsp32, data.esp32)
            waitForIdle()
            compare(wizard.currentStep, 1)
            verify(data.esp32 ? page() instanceof Esp32FlashStep : page() instanceof ImageSelectionStep)
        }

        function test_backFindsTheSameChoice() {
            const rover = { id: "rover-1", name: "Rover", category: "wheeled" }
            loadDevices([dog, arm, rover])
            clickRow(1)
            const devicePage = page()
            clickChild(devicePage, "nextButton")
            waitForIdle()
            goBack()
            verify(page() === devicePage)
            compare(child(page(), "detailName").text, "Arm (mk2)")
            compare(rowItem(child(page(), "deviceList"), 1).border.width, 2)
            verify(child(page(), "nextButton").enabled)

            // Another model goes on with its own images.
            clickRow(2)
            clickChild(page(), "nextButton")
            compare(apiClient.requests, ["images:arm-mk2", "images:rover-1"])
            waitForIdle()
            verify(page() instanceof ImageSelectionStep)
        }

        function test_errorLine() {
            const line = child(page(), "errorLine")
            verify(!line.visible)
            apiClient.setErrorMessage("Network error: <b>Connection refused</b>")
            verify(line.visible)
            compare(line.text, "Network error: <b>Connection refused</b>")
            compare(line.textFormat, Text.PlainText)
            apiClient.setErrorMessage("")
            verify(!line.visible)
        }

        // A catalogue that was down at start-up is asked again from this page.
        function test_retryAfterAFailure() {
            const retry = child(page(), "retryButton")
            verify(!retry.visible, "nothing to retry before a failure")
            apiClient.setErrorMessage("Network error: Connection refused")
            verify(retry.visible)
            apiClient.setLoading(true)
            verify(!retry.visible, "not while a request runs")
            apiClient.setLoading(false)
            clickChild(page(), "retryButton")
            compare(apiClient.requests, ["devices"])
            // The window hands the answer to the list.
            deviceListModel.loadFromJson([{ id: "dog-x1", name: "Robot Dog X1" }])
            verify(!retry.visible, "nothing to retry once the list is there")
            compare(child(page(), "deviceList").count, 1)
        }

        // The point of the link line that the text element resolves to a link.
        function linkPoint(text) {
            for (let x = 1; x < text.width; x += 2) {
                if (text.linkAt(x, text.height / 2) !== "")
                    return Qt.point(x, text.height / 2)
            }
            return null
        }

        function test_documentationLink_data() {
            return [
                { tag: "https", url: "https://docs.example.com/x1", opened: true },
                { tag: "http", url: "http://docs.example.com/x1?lang=zh&page=2", opened: true },
                { tag: "a quote in the address", url: "https://docs.example.com/a'b\"c<d>", opened: true },
                { tag: "local file", url: "file:///etc/passwd", opened: false },
                { tag: "script", url: "javascript:alert(1)", opened: false },
                { tag: "custom scheme", url: "tavix://flash", opened: false },
            ]
        }

        function test_documentationLink(data) {
            openedUrls.take()
            loadDevices([Object.assign({}, dog, { doc_url: data.url })])
            clickRow(0)
            const link = child(page(), "docLink")
            verify(link.visible)
            tryVerify(() => link.width > 0)
            const point = linkPoint(link)
            verify(point, "the line holds a link")
            // The text element hands the attribute on as written in the markup.
            const href = link.linkAt(point.x, point.y).replace(/&quot;/g, "\"").replace(/&#39;/g, "'")
                             .replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&")
            compare(href, data.url, "the address stays one attribute")
            if (!data.opened)
                ignoreWarning(new RegExp("^Link refused, not an http\\(s\\) address"))
            mouseClick(link, point.x, point.y)
            const opened = openedUrls.take()
            compare(opened.length, data.opened ? 1 : 0)
            if (data.opened)
                compare(decodeURIComponent(opened[0]), data.url)
        }

        function test_englishTexts() {
            verify(testSupport.setLanguage("en_US"))
            loadDevices([dog])
            clickRow(0)
            compare(child(page(), "docLink").text,
                    "📄 <a href='https://docs.example.com/x1'>View Documentation</a>")
            compare(child(page(), "nextButton").text, "Next")
        }
    }
}
