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
        name: "CustomizationStep"

        function show(deviceName, driveName, drive) {
            return showPage("CustomizationStep", {
                selectedDeviceName: deviceName === undefined ? "Robot Dog X1" : deviceName,
                selectedImage: { imageId: "img-1", name: "Olvane 2.1" },
                selectedDrive: drive === undefined ? "/dev/sdb" : drive,
                selectedDriveName: driveName === undefined ? "SD Card Reader" : driveName,
                selectedDriveSize: 31914983424
            })
        }

        function control(name) {
            return child(page(), name)
        }

        function dialog() {
            return control("confirmDialog")
        }

        function openedDialogAfter(buttonName) {
            clickChild(page(), buttonName)
            waitForPopup(dialog(), true)
            return dialog()
        }

        function answer(button) {
            const confirmDialog = dialog()
            mouseClick(confirmDialog.standardButton(button))
            waitForPopup(confirmDialog, false)
            waitForIdle()
        }

        function type(text) {
            for (const character of text)
                keyClick(character)
        }

        function test_defaultHostname_data() {
            return [
                { tag: "words and digits", name: "Robot Dog X1", hostname: "robot-dog-x1" },
                { tag: "a run of other characters", name: "Arm (mk2)", hostname: "arm--mk2" },
                { tag: "leading dash stays", name: "!Robot", hostname: "-robot" },
                { tag: "trailing dashes go", name: "Bot \u{1F916}", hostname: "bot" },
                { tag: "two dashes outside the BMP", name: "\u{1F916}X", hostname: "--x" },
                { tag: "only Chinese", name: "机器狗", hostname: "tavix-robot" },
                { tag: "empty", name: "", hostname: "tavix-robot" },
            ]
        }

        function test_defaultHostname(data) {
            show(data.name)
            compare(control("hostnameField").text, data.hostname)
        }

        // Controls are set as the user would leave them; the map is what
        // the save button builds from them.
        function test_settingsMap_data() {
            return [
                { tag: "initial values", set: {},
                  map: { hostname: "robot-dog-x1", user: { username: "tavix", password: "" }, ssh: true,
                         timezone: "Asia/Shanghai" } },
                { tag: "Wi-Fi", set: { ssidField: "Home 5G", passwordField: "p@ss word", wifiCountry: 3,
                                       tzCombo: 5, userPasswordField: "r00t!" },
                  map: { wifi: { ssid: "Home 5G", password: "p@ss word", country: "JP" },
                         hostname: "robot-dog-x1", user: { username: "tavix", password: "r00t!" }, ssh: true,
                         timezone: "Europe/Berlin" } },
                { tag: "one blank is an SSID, texts stay as typed", set: { ssidField: " ", hostnameField: " My Host ",
                                                                         usernameField: "Pi " },
                  map: { wifi: { ssid: " ", password: "", country: "CN" }, hostname: " My Host ",
                         user: { username: "Pi ", password: "" }, ssh: true, timezone: "Asia/Shanghai" } },
                { tag: "empty fields leave their keys out", set: { hostnameField: "", usernameField: "",
                                                                   userPasswordField: "secret" },
                  map: { ssh: true, timezone: "Asia/Shanghai" } },
                { tag: "every switch off", set: { wifiSwitch: false, hostnameSwitch: false, tzSwitch: false,
                                                  userSwitch: false, ssidField: "Home" },
                  map: { ssh: true } },
                { tag: "SSH off, then Wi-Fi off", set: { sshSwitch: false, wifiSwitch: false, ssidField: "Home" },
                  map: { hostname: "robot-dog-x1", user: { username: "tavix", password: "" }, ssh: false,
                         timezone: "Asia/Shanghai" } },
            ]
        }

        function test_settingsMap(data) {
            show()
            for (const name in data.set) {
                const value = data.set[name]
                const item = control(name)
                if (typeof value === "boolean")
                    item.checked = value
                else if (typeof value === "number")
                    item.currentIndex = value
                else
                    item.text = value
            }
            compare(JSON.stringify(openedDialogAfter("saveButton").pendingSettings), JSON.stringify(data.map))
            answer(Dialog.Ok)
            compare(JSON.stringify(wizard.customizationSettings), JSON.stringify(data.map))
            verify(page() instanceof WritingStep)
        }

        function test_typedInput() {
            show()
            mouseClick(control("ssidField"))
            type("lab")
            mouseClick(control("passwordField"))
            type("hunter2")
            const shown = control("passwordField").displayText
            compare(shown.length, 7)
            verify(shown.indexOf("h") < 0 && shown.indexOf("2") < 0, "masked while typed")
            mouseClick(control("userSwitch"))
            verify(!control("usernameField").visible)
            openedDialogAfter("saveButton")
            compare(JSON.stringify(dialog().pendingSettings),
                    JSON.stringify({ wifi: { ssid: "lab", password: "hunter2", country: "CN" },
                                     hostname: "robot-dog-x1", ssh: true, timezone: "Asia/Shanghai" }))
        }

        function test_skipGivesTheEmptyMap() {
            show()
            wizard.customizationSettings = { ssh: true }
            compare(Object.keys(openedDialogAfter("skipButton").pendingSettings).length, 0)
            answer(Dialog.Ok)
            compare(Object.keys(wizard.customizationSettings).length, 0)
            verify(page() instanceof WritingStep)
        }

        // Cancel stores nothing, and the map with its passwords is not kept
        // in the dialog; the next press builds it afresh.
        function test_cancelStoresNothing_data() {
            return [
                { tag: "save", button: "saveButton" },
                { tag: "skip", button: "skipButton" },
            ]
        }

        function test_cancelStoresNothing(data) {
            show()
            const earlier = { hostname: "earlier" }
            wizard.customizationSettings = earlier
            control("userPasswordField").text = "secret"
            openedDialogAfter(data.button)
            answer(Dialog.Cancel)
            verify(page() instanceof CustomizationStep)
            verify(wizard.customizationSettings === earlier)
            compare(Object.keys(dialog().pendingSettings).length, 0, "no copy of the passwords stays behind")

            control("usernameField").text = "robot"
            openedDialogAfter("saveButton")
            compare(dialog().pendingSettings.user.username, "robot")
            keyClick(Qt.Key_Escape)
            waitForPopup(dialog(), false)
            verify(wizard.customizationSettings === earlier)
            compare(Object.keys(dialog().pendingSettings).length, 0)
        }

        function test_okKeepsNoCopyInTheDialog() {
            show()
            control("userPasswordField").text = "secret"
            const customizationPage = page()
            openedDialogAfter("saveButton")
            answer(Dialog.Ok)
            compare(wizard.customizationSettings.user.password, "secret")
            compare(Object.keys(child(customizationPage, "confirmDialog").pendingSettings).length, 0)
        }

        function test_passwordsMaskedUntilShown_data() {
            return [
                { tag: "Wi-Fi", field: "passwordField", toggle: "wifiPwVisible" },
                { tag: "user", field: "userPasswordField", toggle: "pwVisible" },
            ]
        }

        function test_passwordsMaskedUntilShown(data) {
            show()
            const field = control(data.field)
            const toggle = control(data.toggle)
            compare(field.text, "")
            compare(field.echoMode, TextInput.Password)
            compare(toggle.contentItem.text, "◎")
            mouseClick(toggle)
            compare(field.echoMode, TextInput.Normal)
            compare(toggle.contentItem.text, "◉")
            mouseClick(toggle)
            compare(field.echoMode, TextInput.Password)
        }

        function test_userPasswordToolTip() {
            show()
            const toggle = control("pwVisible")
            mouseMove(toggle)
            tryVerify(() => toggle.ToolTip.visible)
            compare(toggle.ToolTip.text, "显示密码")
            mouseClick(toggle)
            compare(toggle.ToolTip.text, "隐藏密码")
        }

        function test_switchesHideTheirControls_data() {
            return [
                { tag: "Wi-Fi", toggle: "wifiSwitch", hidden: ["ssidField", "passwordField", "wifiPwVisible",
                                                               "wifiCountry", "sshSwitch"] },
                { tag: "host name", toggle: "hostnameSwitch", hidden: ["hostnameField"] },
                { tag: "time zone", toggle: "tzSwitch", hidden: ["tzCombo"] },
                { tag: "user", toggle: "userSwitch", hidden: ["usernameField", "userPasswordField", "pwVisible"] },
            ]
        }

        function test_switchesHideTheirControls(data) {
            show()
            for (const name of data.hidden)
                verify(control(name).visible, name)
            mouseClick(control(data.toggle))
            for (const name of data.hidden)
                verify(!control(name).visible, name)
        }

        function test_lists() {
            show()
            const countries = control("wifiCountry")
            compare(countries.count, 6)
            compare([0, 1, 2, 3, 4, 5].map(i => countries.textAt(i)), ["CN", "US", "GB", "JP", "DE", "FR"])
            const zones = control("tzCombo")
            compare([0, 1, 2, 3, 4, 5].map(i => zones.textAt(i)),
                    ["Asia/Shanghai", "Asia/Tokyo", "America/New_York", "America/Los_Angeles", "Europe/London",
                     "Europe/Berlin"])
        }

        // The erase is confirmed for the disk by name, device path and size,
        // so that two disks of one size cannot be taken for each other.
        function test_confirmationText_data() {
            return [
                { tag: "drive name", language: "", name: "SD Card Reader", drive: "/dev/sdb",
                  shown: "即将对 SD Card Reader (/dev/sdb, 29.7 GB) 进行烧录， 该操作将 清除数据卡上的全部数据。" },
                { tag: "no drive name", language: "", name: "", drive: "/dev/sdb",
                  shown: "即将对 /dev/sdb (29.7 GB) 进行烧录， 该操作将 清除数据卡上的全部数据。" },
                // The storage page ended the choice: its disk left the list.
                { tag: "no drive at all", language: "", name: "", drive: "",
                  shown: "所选存储设备已被移除或更换，请返回上一步重新选择。" },
                { tag: "markup in the name shows as written", language: "", name: "Card <i>x</i> & co",
                  drive: "/dev/sdb",
                  shown: "即将对 Card <i>x</i> & co (/dev/sdb, 29.7 GB) 进行烧录， 该操作将 清除数据卡上的全部数据。" },
                { tag: "en_US", language: "en_US", name: "SD Card Reader", drive: "/dev/sdb",
                  shown: "About to flash SD Card Reader (/dev/sdb, 29.7 GB). This operation will erase all data on the storage card." },
                { tag: "en_US without a drive", language: "en_US", name: "", drive: "",
                  shown: "The chosen storage device was removed or replaced. Please go back and choose it again." },
            ]
        }

        function test_confirmationText(data) {
            if (data.language !== "")
                verify(testSupport.setLanguage(data.language))
            show("Robot Dog X1", data.name, data.drive)
            openedDialogAfter("saveButton")
            const text = child(dialog().contentItem, "confirmText")
            // What the rich text shows: markup gone, the line break a blank.
            const shown = text.text.replace(/<[^>]*>/g, "").replace(/\n/g, " ").replace(/&lt;/g, "<")
                              .replace(/&gt;/g, ">").replace(/&quot;/g, "\"").replace(/&#39;/g, "'")
                              .replace(/&amp;/g, "&")
            compare(shown, data.shown)
            verify(text.text.indexOf("<i>") < 0, "the name adds no markup")
        }

        // OK goes on only for the disk the user chose: with no choice left, or
        // when the writer finds the chosen row gone, it stays and says why.
        function test_confirmationRefusesAGoneDisk_data() {
            return [
                { tag: "the choice ended", drive: "", writerRefuses: false },
                { tag: "the writer finds the row gone", drive: "/dev/sdb", writerRefuses: true },
            ]
        }

        function test_confirmationRefusesAGoneDisk(data) {
            show("Robot Dog X1", "SD Card Reader", data.drive)
            if (data.writerRefuses)
                imageWriter.refuseNextDestination()
            const confirmDialog = openedDialogAfter("saveButton")
            if (data.writerRefuses) {
                verify(confirmDialog.standardButton(Dialog.Ok).enabled)
                mouseClick(confirmDialog.standardButton(Dialog.Ok))
                tryVerify(() => confirmDialog.opened && confirmDialog.driveRefused)
            }
            verify(!confirmDialog.standardButton(Dialog.Ok).enabled)
            compare(child(confirmDialog.contentItem, "confirmText").text, "所选存储设备已被移除或更换，请返回上一步重新选择。")
            keyClick(Qt.Key_Return)
            waitForIdle()
            verify(page() instanceof CustomizationStep)
            answer(Dialog.Cancel)
            compare(Object.keys(wizard.customizationSettings).length, 0)
        }

        // Nothing writes the settings to the card: the page and the
        // confirmation after Save say so in every language, and claim nothing
        // of the first boot. The confirmation after Skip has no settings to
        // speak of.
        function test_settingsAreSaidNotToBeWritten_data() {
            return [
                { tag: "source", language: "", said: "不会写入存储卡", claim: /首次启动|自动应用/, ok: "确定", cancel: "取消" },
                { tag: "zh_CN", language: "zh_CN", said: "不会写入存储卡", claim: /首次启动|自动应用/, ok: "确定",
                  cancel: "取消" },
                { tag: "en_US", language: "en_US", said: "not written to the card", claim: /first boot|applied/i,
                  ok: "OK", cancel: "Cancel" },
            ]
        }

        function test_settingsAreSaidNotToBeWritten(data) {
            if (data.language !== "")
                verify(testSupport.setLanguage(data.language))
            show()
            const subtitle = child(page(), "subtitle")
            verify(subtitle.visible)
            verify(subtitle.text.indexOf(data.said) >= 0, subtitle.text)
            verify(!data.claim.test(subtitle.text), subtitle.text)

            const saved = openedDialogAfter("saveButton")
            const note = child(saved.contentItem, "settingsNote")
            verify(note.visible, "the note shows after Save")
            verify(note.text.indexOf(data.said) >= 0, note.text)
            // The dialog's own buttons speak the language too.
            compare(saved.standardButton(Dialog.Ok).text, data.ok)
            compare(saved.standardButton(Dialog.Cancel).text, data.cancel)
            answer(Dialog.Cancel)

            openedDialogAfter("skipButton")
            verify(!child(dialog().contentItem, "settingsNote").visible, "no note after Skip")
            answer(Dialog.Cancel)
        }

        function test_backAndForwardStartsAfresh() {
            show()
            control("ssidField").text = "Home"
            control("hostnameField").text = "typed"
            clickChild(page(), "backButton")
            waitForIdle()
            verify(page() instanceof StorageSelectionStep)
            const again = goNext()
            compare(child(again, "ssidField").text, "")
            compare(child(again, "hostnameField").text, "robot-dog-x1")
        }

        function test_writingPageGoesBackToTheSameInput() {
            show()
            const customizationPage = page()
            control("ssidField").text = "Home"
            openedDialogAfter("saveButton")
            answer(Dialog.Ok)
            goBack()
            verify(page() === customizationPage)
            compare(control("ssidField").text, "Home")
            compare(wizard.customizationSettings.wifi.ssid, "Home")
        }
    }
}
