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
        name: "TaskSelectionStep"

        // No step list names the page: it is pushed by its URL, as a list
        // that named it would push it.
        function pushTaskPage(task) {
            wizard.selectedDeviceName = "Robot Dog X1"
            wizard.selectedTask = task
            wizard.stackView.push(wizard.pageUrl("TaskSelectionStep"))
            waitForIdle()
            verify(page() instanceof TaskSelectionStep)
            return page()
        }

        function test_noStepListLeadsHere() {
            for (const esp32 of [false, true]) {
                wizard.buildSteps(esp32)
                verify(wizard.steps.indexOf("TaskSelectionStep") < 0)
                for (let i = 1; i < wizard.steps.length; ++i)
                    verify(!(goNext() instanceof TaskSelectionStep))
                wizard.goToStart()
                waitForIdle()
            }
        }

        function test_selection_data() {
            return [
                { tag: "nothing chosen", task: "", headSelected: false, next: false },
                { tag: "image task", task: "flash_image", headSelected: true, next: true },
                { tag: "ESP32 task", task: "flash_esp32", headSelected: false, next: true },
            ]
        }

        function test_selection(data) {
            const taskPage = pushTaskPage(data.task)
            compare(child(taskPage, "headCard").selected, data.headSelected)
            compare(child(taskPage, "nextButton").enabled, data.next)
        }

        function test_onlyTheHeadCanBeChosen() {
            const taskPage = pushTaskPage("")
            clickChild(taskPage, "bodyCard")
            compare(wizard.selectedTask, "")
            clickChild(taskPage, "headCard")
            compare(wizard.selectedTask, "flash_image")
            verify(child(taskPage, "headCard").selected)
            verify(child(taskPage, "nextButton").enabled)
        }

        // The head card takes the keyboard like a button: Tab reaches it, its
        // frame shows, Space or Return choose it; the body card is no stop.
        function test_keyboard_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
            ]
        }

        function test_keyboard(data) {
            const taskPage = pushTaskPage("")
            const head = child(taskPage, "headCard")
            taskPage.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(root.Window.activeFocusItem, head)
            verify(child(head, "focusFrame").visible)
            keyClick(data.key)
            compare(wizard.selectedTask, "flash_image")
            keyClick(Qt.Key_Tab)
            compare(root.Window.activeFocusItem, child(taskPage, "backButton"))
            verify(!child(head, "focusFrame").visible)
        }

        function test_englishTexts() {
            verify(testSupport.setLanguage("en_US"))
            const taskPage = pushTaskPage("")
            compare(child(taskPage, "subtitle").text, "Please select which part of Robot Dog X1 to update")
        }
    }
}
