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
        name: "ImageSelectionStep"

        function image(id, latest, extra) {
            return Object.assign({ id: id, device_id: "dog-x1", name: "Olvane " + id, version: "1.0",
                                   description: "Image " + id, download_size: 1048576, extract_size: 4194304,
                                   is_latest: latest }, extra || {})
        }

        function initPageTest() {
            showPage("ImageSelectionStep", { selectedDeviceId: "dog-x1", selectedDeviceName: "Robot Dog X1" })
        }

        function load(images) {
            imageListModel.loadFromJson(images)
            tryCompare(child(page(), "imageList"), "count", images.length)
        }

        function card(index) {
            return rowItem(child(page(), "imageList"), index)
        }

        function test_automaticSelection_data() {
            return [
                { tag: "second and third latest", images: [image("a", false), image("b", true), image("c", true)],
                  selected: "b" },
                { tag: "none latest", images: [image("a", false), image("b", false)], selected: "a" },
                { tag: "latest first", images: [image("a", true), image("b", false)], selected: "a" },
                { tag: "empty list keeps the earlier choice", images: [], selected: "kept" },
            ]
        }

        function test_automaticSelection(data) {
            wizard.selectedImage = { imageId: "kept" }
            load(data.images)
            compare(wizard.selectedImage.imageId, data.selected)
            verify(child(page(), "nextButton").enabled)
            for (let i = 0; i < data.images.length; ++i)
                compare(card(i).selected, data.images[i].id === data.selected, "card " + i)
        }

        function test_eachLoadChoosesAgain() {
            load([image("a", false), image("b", true)])
            mouseClick(card(0))
            compare(wizard.selectedImage.imageId, "a")
            compare(wizard.selectedImage.name, "Olvane a")
            compare(wizard.selectedImage.extractSize, 4194304)
            // A late answer with the same number of rows replaces the user's pick.
            load([image("a", false), image("b", true)])
            compare(wizard.selectedImage.imageId, "b")
        }

        function test_emptyIdCanBeChosen() {
            load([image("", false)])
            compare(wizard.selectedImage.imageId, "")
            verify(child(page(), "nextButton").enabled)
        }

        function test_nothingChosenBeforeTheList() {
            verify(!child(page(), "nextButton").enabled)
            apiClient.setLoading(true)
            verify(child(page(), "busyIndicator").visible)
        }

        function test_navigation() {
            load([image("a", true)])
            clickChild(page(), "nextButton")
            waitForIdle()
            verify(page() instanceof StorageSelectionStep)
            goBack()
            verify(page() instanceof ImageSelectionStep)
            clickChild(page(), "backButton")
            waitForIdle()
            verify(page() instanceof DeviceSelectionStep)
            compare(wizard.selectedImage.imageId, "a", "going back keeps the choice")

            // A popped page no longer listens.
            imageListModel.loadFromJson([image("z", true)])
            compare(wizard.selectedImage.imageId, "a")
        }

        // Starting over takes the page off the stack before it is gone: a list
        // that arrives in between chooses nothing for the new start.
        function test_noChoiceAfterStartingOver() {
            load([image("a", true)])
            wizard.goToStart()
            imageListModel.loadFromJson([image("b", true)])
            compare(Object.keys(wizard.selectedImage).length, 0)
            waitForIdle()
            imageListModel.loadFromJson([image("c", true)])
            compare(Object.keys(wizard.selectedImage).length, 0)
        }

        // Back on the device page: another model starts its image page with no
        // rows and nothing chosen, so that nothing of the earlier model can be
        // written for it; the same model again keeps its list and the choice.
        function test_modelChosenAgain_data() {
            return [
                { tag: "another model", row: 1, rows: 0, chosen: undefined },
                { tag: "the same model", row: 0, rows: 1, chosen: "a" },
            ]
        }

        function test_modelChosenAgain(data) {
            load([image("a", true)])
            const devicePage = goBack()
            deviceListModel.loadFromJson([{ id: "dog-x1", name: "Robot Dog X1" }, { id: "arm-mk2", name: "Robot Arm" }])
            mouseClick(rowItem(child(devicePage, "deviceList"), data.row))
            clickChild(devicePage, "nextButton")
            waitForIdle()
            const again = page()
            verify(again instanceof ImageSelectionStep)
            compare(child(again, "imageList").count, data.rows)
            compare(wizard.selectedImage.imageId, data.chosen)
            compare(child(again, "nextButton").enabled, data.chosen !== undefined, "Next waits for the model's own list")

            load([image("c", false), image("d", false)])
            compare(wizard.selectedImage.imageId, "c")
            verify(child(again, "nextButton").enabled)
        }

        function test_cardTexts_data() {
            return [
                { tag: "source", language: "", download: " | 下载: 2.0 GB", extract: " | 解压后: 0 B",
                  subtitle: "选择要烧录到 Robot Dog X1 的系统镜像", badge: "最新" },
                { tag: "en_US", language: "en_US", download: " | Download: 2.0 GB", extract: " | Extracted: 0 B",
                  subtitle: "Select the system image to write to Robot Dog X1", badge: "Latest" },
            ]
        }

        function test_cardTexts(data) {
            if (data.language !== "")
                verify(testSupport.setLanguage(data.language))
            load([image("a", true, { name: "<b>Olvane</b> 2", version: "2.1.0", download_size: 2147483648,
                                     extract_size: 0 }), image("b", false)])
            const first = card(0)
            compare(child(first, "imageName").text, "<b>Olvane</b> 2")
            compare(child(first, "imageName").textFormat, Text.PlainText)
            compare(child(first, "imageVersion").text, "v2.1.0")
            compare(child(first, "downloadSize").text, data.download)
            compare(child(first, "extractSize").text, data.extract)
            verify(child(first, "latestBadge").visible)
            compare(child(first, "latestBadge").children[0].text, data.badge)
            verify(!child(card(1), "latestBadge").visible)
            compare(child(page(), "subtitle").text, data.subtitle)
        }
    }
}
