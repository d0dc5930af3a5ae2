import QtQuick
import QtTest

// The base of the module's tests: every test function starts with fresh
// published objects in the source language, and any warning fails it.
TestCase {
    id: testCase

    function init() {
        failOnWarning(/.?/)
        testSupport.reset()
        initTest()
    }

    function initTest() {
    }

    // The real main window, destroyed at the end of the test function.
    function createMainWindow() {
        const component = Qt.createComponent("qrc:/TavixObrel/main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = createTemporaryObject(component, null)
        verify(window)
        tryVerify(() => window.active || window.visible)
        waitForRendering(window.contentItem)
        return window
    }

    function child(parent, objectName) {
        const found = findChild(parent, objectName)
        verify(found, "no object named " + objectName)
        return found
    }
}
