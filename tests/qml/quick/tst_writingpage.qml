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
        name: "WritingStep"

        readonly property string sha: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
        readonly property var blocks: ["downloadBlock", "cacheBlock", "writeBlock", "verifyBlock"]

        function show(settings) {
            return showPage("WritingStep", {
                selectedDeviceName: "Robot Dog X1",
                selectedImage: { imageId: "img-7", name: "Olvane 2.1" },
                selectedDrive: "/dev/sdb",
                selectedDriveName: "SD Card Reader",
                selectedDriveSize: 31914983424,
                customizationSettings: settings === undefined ? {} : settings
            })
        }

        function answer(imageId) {
            apiClient.signedImageUrlReady(imageId || "img-7", "https://cdn.example.com/olvane.img.xz?sig=abc",
                                          1073741824, 4294967296, sha)
        }

        function shownBlocks() {
            return blocks.filter(name => child(page(), name).visible)
        }

        function circle() {
            const shown = []
            for (const name of ["busyIndicator", "checkMark", "cross"]) {
                if (child(page(), name).visible)
                    shown.push(name)
            }
            return shown
        }

        function buttons() {
            return ["backButton", "cancelButton", "homeButton"].filter(name => child(page(), name).visible)
        }

        function test_waitingForTheLink() {
            show()
            compare(apiClient.requests, ["signed-image:img-7"])
            verify(page().waitingForSignedUrl)
            compare(circle(), ["busyIndicator"])
            compare(child(page(), "statusLine").text, "正在准备下载链接...")
            compare(child(page(), "summary").text, "Olvane 2.1 -> SD Card Reader")
            compare(shownBlocks(), [])
            compare(buttons(), [])
            compare(imageWriter.calls, [])
        }

        function test_startsTheWrite_data() {
            return [
                { tag: "skipped settings", settings: {}, customization: [] },
                { tag: "SSH alone", settings: { ssh: true }, customization: ["setCustomization ssh"] },
                { tag: "every key", settings: { wifi: { ssid: "Home", password: "x", country: "CN" },
                                                hostname: "dog", user: { username: "tavix", password: "y" },
                                                ssh: false, timezone: "Asia/Tokyo" },
                  customization: ["setCustomization hostname,ssh,timezone,user,wifi"] },
            ]
        }

        function test_startsTheWrite(data) {
            show(data.settings)
            answer()
            verify(!page().waitingForSignedUrl)
            compare(imageWriter.calls,
                    ["setSrc https://cdn.example.com/olvane.img.xz?sig=abc 1073741824 4294967296 " + sha,
                     "setDst /dev/sdb 31914983424 drive -1"].concat(data.customization).concat(["startWrite"]))
        }

        function test_onlyTheFirstAnswerCounts() {
            show()
            apiClient.signedImageUrlReady("img-other", "https://cdn.example.com/other.img", 10, 20, "")
            compare(imageWriter.calls, ["setSrc https://cdn.example.com/other.img 10 20 ", "setDst /dev/sdb 31914983424 drive -1",
                                        "startWrite"], "the first answer, whatever image it names")
            answer()
            apiClient.requestFailed("late failure")
            compare(imageWriter.calls.length, 3, "no second write")
            verify(!child(page(), "signedUrlErrorDialog").visible)
        }

        function test_linkFailure_data() {
            return [
                { tag: "OK", how: "ok" },
                { tag: "Escape", how: "escape" },
                { tag: "press outside", how: "outside" },
            ]
        }

        function test_linkFailure(data) {
            show({ ssh: true })
            apiClient.requestFailed("Network error: timeout")
            const dialog = child(page(), "signedUrlErrorDialog")
            waitForPopup(dialog, true)
            compare(child(dialog.contentItem, "errorText").text, "获取下载链接失败：Network error: timeout")
            verify(!page().waitingForSignedUrl)
            answer()
            compare(imageWriter.calls, [], "the writer is not called")
            switch (data.how) {
            case "ok":
                mouseClick(dialog.standardButton(Dialog.Ok))
                break
            case "escape":
                keyClick(Qt.Key_Escape)
                break
            case "outside":
                mouseClick(root, 5, 5)
                break
            }
            tryVerify(() => page() instanceof CustomizationStep)
            waitForIdle()
            compare(wizard.currentStep, 3)
            compare(wizard.customizationSettings.ssh, true)
        }

        // What the page shows for what the writer reports.
        function test_phases_data() {
            const message = "Error writing to storage device.<br>The device may be full."
            return [
                { tag: "preparing", writer: { state: "preparing", statusText: "Preparing to write..." },
                  circle: ["busyIndicator"], status: "Preparing to write...", blocks: [], buttons: ["cancelButton"] },
                { tag: "downloading", writer: { state: "downloading", statusText: "Downloading and writing image...",
                                                downloadProgress: 0.25 },
                  circle: ["busyIndicator"], status: "Downloading and writing image...", blocks: ["downloadBlock"],
                  buttons: ["cancelButton"] },
                { tag: "downloading while writing", writer: { state: "downloading", downloadProgress: 0.3,
                                                              writeProgress: 0.1 },
                  circle: ["busyIndicator"], status: "", blocks: ["downloadBlock", "writeBlock"],
                  buttons: ["cancelButton"] },
                { tag: "cache before its first counter", writer: { state: "downloading", readingFromCache: true,
                                                                   statusText: "Writing from cache..." },
                  circle: ["busyIndicator"], status: "正在从缓存读取...", blocks: [], buttons: ["cancelButton"] },
                { tag: "cache", writer: { state: "writing", readingFromCache: true, downloadProgress: 0.5,
                                          writeProgress: 0.4 },
                  circle: ["busyIndicator"], status: "正在从缓存读取...", blocks: ["cacheBlock", "writeBlock"],
                  buttons: ["cancelButton"] },
                { tag: "writing", writer: { state: "writing", statusText: "Writing image to device...",
                                            writeProgress: 0.5 },
                  circle: ["busyIndicator"], status: "Writing image to device...", blocks: ["writeBlock"],
                  buttons: ["cancelButton"] },
                { tag: "verifying", writer: { state: "verifying", statusText: "Verifying written data...",
                                              downloadProgress: 1, writeProgress: 1 },
                  circle: ["busyIndicator"], status: "Verifying written data...",
                  blocks: ["downloadBlock", "writeBlock", "verifyBlock"], buttons: ["cancelButton"] },
                { tag: "finalizing", writer: { state: "finalizing", statusText: "Finalizing...", downloadProgress: 1,
                                               writeProgress: 1, verifyProgress: 1 },
                  circle: ["busyIndicator"], status: "Finalizing...",
                  blocks: ["downloadBlock", "writeBlock", "verifyBlock"], buttons: ["cancelButton"] },
                { tag: "failed", writer: { state: "failed", statusText: message, downloadProgress: 0.7,
                                           writeProgress: 0.6 },
                  circle: ["cross"], status: "Error writing to storage device.<br>The device may be full.",
                  blocks: ["downloadBlock", "writeBlock"], buttons: ["backButton", "homeButton"] },
                { tag: "failed from the cache", writer: { state: "failed", statusText: message, readingFromCache: true,
                                                          downloadProgress: 0.7 },
                  circle: ["cross"], status: "Error writing to storage device.<br>The device may be full.",
                  blocks: ["cacheBlock"], buttons: ["backButton", "homeButton"] },
                { tag: "cancelled from the cache", writer: { state: "cancelled", statusText: "Operation cancelled",
                                                             readingFromCache: true, downloadProgress: 0.7 },
                  circle: [], status: "Operation cancelled", blocks: ["cacheBlock"], buttons: ["backButton", "homeButton"] },
                { tag: "cancelled", writer: { state: "cancelled", statusText: "Operation cancelled",
                                              downloadProgress: 0.2 },
                  circle: [], status: "Operation cancelled", blocks: ["downloadBlock"], buttons: ["backButton", "homeButton"] },
                { tag: "succeeded", writer: { state: "succeeded", statusText: "Write successful", downloadProgress: 1,
                                              writeProgress: 1, verifyProgress: 1 },
                  circle: ["checkMark"], status: "Write successful",
                  blocks: ["downloadBlock", "writeBlock", "verifyBlock"], buttons: [] },
            ]
        }

        function test_phases(data) {
            show()
            answer()
            imageWriter.simulate(data.writer)
            compare(circle(), data.circle)
            compare(child(page(), "statusLine").text, data.status)
            compare(shownBlocks(), data.blocks)
            compare(buttons(), data.buttons)
        }

        // The writer keeps an earlier write's state, counters and speeds until
        // it announces new ones. None of them shows on a new page: neither
        // while it waits for the link, nor once the new write has started,
        // until the new write announces its own.
        function test_anEarlierWriteShowsNothing_data() {
            return [
                { tag: "failed", state: "failed" },
                { tag: "cancelled", state: "cancelled" },
                { tag: "succeeded", state: "succeeded" },
            ]
        }

        function test_anEarlierWriteShowsNothing(data) {
            imageWriter.simulate({ state: data.state, statusText: "Earlier write", writeProgress: 1,
                                   readingFromCache: true, downloadProgress: 1, verifyProgress: 1,
                                   downloadSpeed: 2048, writeSpeed: 4096 })
            show()
            compare(child(page(), "statusLine").text, "正在准备下载链接...")
            compare(circle(), ["busyIndicator"])
            compare(shownBlocks(), [])
            compare(buttons(), [])
            // An end of the earlier write does not move the new page on.
            imageWriter.writeSucceeded()
            verify(page() instanceof WritingStep)

            answer()
            compare(circle(), ["busyIndicator"])
            compare(shownBlocks(), [])
            compare(buttons(), [])

            imageWriter.simulate({ state: "preparing", statusText: "Preparing to write...", readingFromCache: false })
            compare(child(page(), "statusLine").text, "Preparing to write...")
            compare(circle(), ["busyIndicator"])
            compare(shownBlocks(), [])
            compare(buttons(), ["cancelButton"])
            imageWriter.simulate({ state: "downloading", downloadProgress: 0.1, downloadSpeed: 100 })
            compare(shownBlocks(), ["downloadBlock"])
            compare(child(child(page(), "downloadBlock"), "percent").text, "10%")
            compare(child(child(page(), "downloadBlock"), "speed").text, "  100 KB/s")
            imageWriter.simulate({ state: "writing", writeProgress: 0.05 })
            compare(shownBlocks(), ["downloadBlock", "writeBlock"])
            compare(child(child(page(), "writeBlock"), "percent").text, "5%")
            compare(child(child(page(), "writeBlock"), "speed").text, "", "no speed announced yet")
        }

        // A start that the writer refuses (it reports why and keeps its
        // state) shows the reason and offers a way on, also after an earlier
        // write of the run succeeded.
        function test_refusedStart_data() {
            return [
                { tag: "empty link", earlier: "idle", message: "No image source selected", way: "home" },
                { tag: "earlier write still finishing", earlier: "succeeded",
                  message: "A previous write is still finishing. Please try again in a moment.", way: "back" },
                { tag: "after an earlier failure", earlier: "failed", message: "No destination device selected",
                  way: "home" },
            ]
        }

        function test_refusedStart(data) {
            imageWriter.simulate({ state: data.earlier, writeProgress: 1 })
            show({ ssh: true })
            imageWriter.refuseNextStart(data.message)
            answer()
            compare(imageWriter.calls[imageWriter.calls.length - 1], "startWrite")
            compare(circle(), ["cross"])
            compare(child(page(), "statusLine").text, data.message)
            compare(shownBlocks(), [])
            compare(buttons(), ["backButton", "homeButton"])
            // A later change of the writer belongs to no write of this page.
            imageWriter.simulate({ state: "preparing" })
            compare(buttons(), ["backButton", "homeButton"])
            imageWriter.writeSucceeded()
            verify(page() instanceof WritingStep)

            if (data.way === "back") {
                clickChild(page(), "backButton")
                waitForIdle()
                verify(page() instanceof CustomizationStep)
                compare(wizard.customizationSettings.ssh, true, "the settings stay for the next try")
            } else {
                clickChild(page(), "homeButton")
                waitForIdle()
                verify(page() instanceof DeviceSelectionStep)
            }
        }

        // Writing is done once verification (or a later step) begins: the
        // write bar then reads 100 %, though the counter stopped short of the
        // end while the first block was held back.
        function test_writeBarAtTheEndOfWriting_data() {
            return [
                { tag: "verifying", then: { state: "verifying", verifyProgress: 0.2 }, percent: "100%", value: 1 },
                { tag: "finalizing", then: { state: "finalizing" }, percent: "100%", value: 1 },
                { tag: "failed while verifying", then: { state: "verifying", verifyProgress: 0.2 },
                  end: { state: "failed", statusText: "Verifying write failed." }, percent: "100%", value: 1 },
                { tag: "cancelled while writing", then: { state: "cancelled" }, percent: "83%", value: 0.83 },
            ]
        }

        function test_writeBarAtTheEndOfWriting(data) {
            show()
            answer()
            imageWriter.simulate({ state: "writing", writeProgress: 0.83, writeSpeed: 30000 })
            imageWriter.simulate(data.then)
            if (data.end)
                imageWriter.simulate(data.end)
            const block = child(page(), "writeBlock")
            verify(block.visible)
            compare(child(block, "percent").text, data.percent)
            compare(child(block, "bar").value, data.value)
        }

        function test_noWriteAfterStartingOver() {
            show()
            wizard.goToStart()
            // The answer may come before the old page is gone.
            answer()
            compare(imageWriter.calls, [])
            waitForIdle()
            verify(page() instanceof DeviceSelectionStep)
            answer()
            compare(imageWriter.calls, [])
        }

        function test_speedAndPercentTexts_data() {
            return [
                { tag: "exactly 1024", speed: 1024, text: "  1024 KB/s" },
                { tag: "just above 1024", speed: 1024.5, text: "  1.0 MB/s" },
                { tag: "1536", speed: 1536, text: "  1.5 MB/s" },
                { tag: "MB tie goes up", speed: 1280, text: "  1.3 MB/s" },
                { tag: "a fifth", speed: 0.2, text: "  0 KB/s" },
                { tag: "half goes up", speed: 2.5, text: "  3 KB/s" },
                { tag: "nothing", speed: 0, text: "" },
            ]
        }

        function test_speedAndPercentTexts(data) {
            show()
            answer()
            imageWriter.simulate({ state: "writing", downloadProgress: 0.125, writeProgress: 0.5, downloadSpeed: data.speed,
                                   writeSpeed: data.speed })
            for (const name of ["downloadBlock", "writeBlock"]) {
                const speed = child(child(page(), name), "speed")
                compare(speed.text, data.text, name)
                compare(speed.visible, data.text !== "", name)
            }
            compare(child(child(page(), "downloadBlock"), "percent").text, "13%")
            compare(child(child(page(), "writeBlock"), "percent").text, "50%")
            compare(child(child(page(), "writeBlock"), "bar").value, 0.5)
        }

        function test_blockColours() {
            show()
            answer()
            imageWriter.simulate({ state: "verifying", downloadProgress: 1, writeProgress: 1, verifyProgress: 0.4 })
            verify(Qt.colorEqual(child(child(page(), "writeBlock"), "bar").barColor, Style.accentColor))
            verify(Qt.colorEqual(child(child(page(), "verifyBlock"), "bar").barColor, Style.successColor))
            verify(Qt.colorEqual(child(child(page(), "verifyBlock"), "percent").color, Style.successColor))
            verify(Qt.colorEqual(child(child(page(), "downloadBlock"), "bar").barColor, Style.primaryColor))
        }

        function test_cancelAndHome() {
            show()
            answer()
            imageWriter.simulate({ state: "writing", writeProgress: 0.3 })
            clickChild(page(), "cancelButton")
            compare(imageWriter.calls[imageWriter.calls.length - 1], "cancelWrite")
            imageWriter.simulate({ state: "cancelled", statusText: "Operation cancelled" })
            clickChild(page(), "homeButton")
            // The success that a cancel during verification still brings
            // finds no page to move on, also before the old one is gone.
            imageWriter.simulate({ state: "succeeded" })
            imageWriter.writeSucceeded()
            waitForIdle()
            verify(page() instanceof DeviceSelectionStep)
            compare(wizard.stackView.depth, 1)
            compare(wizard.currentStep, 0)
        }

        function test_successGoesOn() {
            show()
            answer()
            const writingPage = page()
            imageWriter.simulate({ state: "succeeded", statusText: "Write successful" })
            imageWriter.writeSucceeded()
            waitForIdle()
            verify(page() instanceof DoneStep)
            verify(wizard.stackView.get(4) === writingPage, "the writing page stays under the done page")
        }

        // After a failed or cancelled write, Back leads to the settings page
        // as it was left, with the disk and the settings kept for the next
        // try; the old write moves the wizard no more.
        function test_backAfterTheEnd_data() {
            return [
                { tag: "failed", writer: { state: "failed", statusText: "Error downloading: HTTP error 404" } },
                { tag: "cancelled", writer: { state: "cancelled", statusText: "Operation cancelled" } },
            ]
        }

        function test_backAfterTheEnd(data) {
            show({ ssh: true, hostname: "dog" })
            const settingsPage = wizard.stackView.get(3)
            answer()
            imageWriter.simulate({ state: "downloading", downloadProgress: 0.4 })
            imageWriter.simulate(data.writer)
            clickChild(page(), "backButton")
            waitForIdle()
            verify(page() === settingsPage, "the same settings page")
            compare(wizard.currentStep, 3)
            compare(wizard.selectedDrive, "/dev/sdb")
            compare(wizard.customizationSettings, { ssh: true, hostname: "dog" })
            imageWriter.simulate({ state: "succeeded" })
            imageWriter.writeSucceeded()
            waitForIdle()
            verify(page() === settingsPage, "a late success of the old write goes nowhere")
        }

        // A cancel during verification still ends in success.
        function test_lateSuccessAfterCancel() {
            show()
            answer()
            imageWriter.simulate({ state: "verifying", verifyProgress: 0.5 })
            imageWriter.simulate({ state: "cancelled" })
            compare(buttons(), ["backButton", "homeButton"])
            imageWriter.simulate({ state: "finalizing" })
            compare(buttons(), ["cancelButton"])
            imageWriter.writeSucceeded()
            waitForIdle()
            verify(page() instanceof DoneStep)
        }

        // Only line breaks act in the status line; a hash or a name that
        // reached a message shows as written.
        function test_statusLineMarkup_data() {
            return [
                { tag: "br", text: "Cached file is corrupt.<br>Expected: a<BR/>Actual: b",
                  shown: "Cached file is corrupt.<br>Expected: a<br>Actual: b" },
                { tag: "paragraphs", text: "Failed to open storage device.\n\nCheck the device.",
                  shown: "Failed to open storage device.<br><br>Check the device." },
                { tag: "other markup", text: "Expected: <img src=\"http://example.com/x.png\"> & more",
                  shown: "Expected: &lt;img src=&quot;http://example.com/x.png&quot;&gt; &amp; more" },
            ]
        }

        function test_statusLineMarkup(data) {
            show()
            answer()
            imageWriter.simulate({ state: "failed", statusText: data.text })
            compare(child(page(), "statusLine").text, data.shown)
        }

        function test_englishTexts() {
            verify(testSupport.setLanguage("en_US"))
            show()
            compare(child(page(), "statusLine").text, "Preparing download link...")
            compare(child(page(), "summary").text, "Olvane 2.1 → SD Card Reader")
            answer()
            imageWriter.simulate({ state: "downloading", readingFromCache: true, downloadProgress: 0.1 })
            compare(child(page(), "statusLine").text, "Reading from cache...")
            compare(child(child(page(), "cacheBlock"), "label").text, "Cache Read Progress")
            imageWriter.simulate({ state: "failed" })
            compare(child(page(), "homeButton").text, "Home")
        }
    }
}
