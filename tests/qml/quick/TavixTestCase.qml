import QtQuick
import QtTest

// The base of the module's tests: every test function starts with fresh
// published objects in the source language, and any warning fails it.
//
// Nothing here waits a fixed time: a test waits for a condition, or for the
// animations' own clock, so a loaded machine makes it slower, never wrong.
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
        waitForPolish(window.contentItem)
        return window
    }

    function child(parent, objectName) {
        const found = findChild(parent, objectName)
        verify(found, "no object named " + objectName)
        return found
    }

    // Waits until every layout of the item's window has placed its items. A
    // rendered frame does not tell: it may have been on its way before the
    // change.
    function waitForPolish(item) {
        tryVerify(() => !testSupport.isPolishScheduled(item), 10000, "layouts still to be placed")
    }

    Component {
        id: animationClockComponent
        QtObject {
            id: clock
            property real position: 0
            readonly property NumberAnimation animation: NumberAnimation {
                target: clock
                property: "position"
                from: 0
                to: 1
            }
        }
    }

    // Waits until the animations have run `ms` of their own time: an
    // animation started before the call has then run at least that long,
    // however slowly the machine runs.
    function waitForAnimationTime(ms) {
        const clock = createTemporaryObject(animationClockComponent, testCase)
        clock.animation.duration = ms
        clock.animation.start()
        tryVerify(() => !clock.animation.running, 10000 + ms, "the animations' clock stands still")
    }

    function components(value) {
        return typeof value === "number" ? [value] : [value.r, value.g, value.b, value.a]
    }

    function near(a, b) {
        return a.every((v, i) => Math.abs(v - b[i]) < 0.003)
    }

    // Makes a change with `change()` and follows the properties that it sets
    // off, listed by `tracks()` (called right after the change) as
    // { target, property, from, to }, each animated over `duration` ms:
    // right after the change each still has its `from` value (no jump), then
    // it moves only from `from` towards `to`, and it gets there no sooner than
    // half the duration later. Nothing is sampled at a set moment.
    function verifyAnimated(duration, change, tracks) {
        const started = Date.now()
        change()
        const followed = tracks().map(track => {
            const followedTrack = { track: track, from: components(track.from), to: components(track.to), values: [] }
            followedTrack.record = () => followedTrack.values.push(components(track.target[track.property]))
            track.target[track.property + "Changed"].connect(followedTrack.record)
            return followedTrack
        })
        for (const f of followed) {
            const now = f.track.target[f.track.property]
            verify(near(components(now), f.from), f.track.property + " jumped to " + now + " at once")
        }
        for (const f of followed) {
            tryVerify(() => near(components(f.track.target[f.track.property]), f.to), 10000 + duration,
                      f.track.property + " never reached " + f.track.to + ", at " + f.track.target[f.track.property])
        }
        const took = Date.now() - started
        for (const f of followed) {
            f.track.target[f.track.property + "Changed"].disconnect(f.record)
            let previous = f.from
            for (const value of f.values) {
                for (let i = 0; i < value.length; ++i) {
                    const low = Math.min(f.from[i], f.to[i]) - 0.003
                    const high = Math.max(f.from[i], f.to[i]) + 0.003
                    verify(value[i] >= low && value[i] <= high, f.track.property + " left its way: " + value)
                    verify((f.to[i] - f.from[i]) * (value[i] - previous[i]) >= -0.003,
                           f.track.property + " moved back: " + value)
                }
                previous = value
            }
        }
        verify(took >= duration / 2, "the animation took only " + took + " ms of " + duration)
    }
}
