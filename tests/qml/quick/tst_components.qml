import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import TavixObrel

// The components are placed in a visible item of the test's window (the
// TestCase itself is invisible).
Item {
    id: root
    width: 600
    height: 400

    TavixTestCase {
        id: testCase
        name: "Components"
        when: windowShown

        Component {
            id: buttonComponent
            TavixButton {
                x: 20
                y: 20
                text: "OK"
            }
        }

        Component {
            id: cardComponent
            TavixCard {
                x: 20
                y: 20
                width: 300
                contentItem: [
                    Text {
                        objectName: "cardText"
                        text: "Robot Dog"
                    },
                    Rectangle {
                        objectName: "cardShape"
                        x: 200
                        width: 40
                        height: 40
                    }
                ]
            }
        }

        Component {
            id: bareCardComponent
            TavixCard {}
        }

        Component {
            id: headerComponent
            ColumnLayout {
                width: 400
                StepHeader {}
            }
        }

        Component {
            id: progressComponent
            TavixProgressBar {
                x: 20
                y: 20
            }
        }

        Component {
            id: switchComponent
            TavixSwitch {
                x: 20
                y: 20
                text: "Enable SSH"
            }
        }

        Component {
            id: textFieldComponent
            TavixTextField {
                x: 20
                y: 20
            }
        }

        Component {
            id: spyComponent
            SignalSpy {}
        }

        function colorsEqual(a, b) {
            return Math.abs(a.r - b.r) < 0.003 && Math.abs(a.g - b.g) < 0.003
                    && Math.abs(a.b - b.b) < 0.003 && Math.abs(a.a - b.a) < 0.003
        }

        function tryColor(item, property, expected, message) {
            tryVerify(() => colorsEqual(item[property], Qt.color(expected)), 5000,
                      (message || property) + ": " + item[property] + " expected " + expected)
        }

        function parkPointer() {
            mouseMove(root, root.width - 1, root.height - 1)
        }

        // The fill colour rule of TavixButton, first rule that holds.
        function test_buttonLook_data() {
            const blue = "#1976D2"
            return [
                { tag: "filled", enabled: true, outline: false, hover: false, colour: "",
                  fill: Style.primaryColor, border: 0, label: Style.textOnPrimary },
                { tag: "filled under the pointer", enabled: true, outline: false, hover: true, colour: "",
                  fill: Qt.darker(Style.primaryColor, 1.1), border: 0, label: Style.textOnPrimary },
                { tag: "filled blue under the pointer", enabled: true, outline: false, hover: true, colour: blue,
                  fill: Qt.darker(blue, 1.1), border: 0, label: Style.textOnPrimary },
                { tag: "outlined", enabled: true, outline: true, hover: false, colour: blue,
                  fill: "transparent", border: 2, label: blue },
                { tag: "outlined under the pointer", enabled: true, outline: true, hover: true, colour: blue,
                  fill: Qt.rgba(0x19 / 255, 0x76 / 255, 0xD2 / 255, 0.1), border: 2, label: blue },
                { tag: "disabled filled", enabled: false, outline: false, hover: false, colour: "",
                  fill: Style.textDisabled, border: 0, label: Style.textOnPrimary },
                { tag: "disabled outlined", enabled: false, outline: true, hover: false, colour: blue,
                  fill: Style.textDisabled, border: 2, label: blue },
                { tag: "disabled under the pointer", enabled: false, outline: false, hover: true, colour: "",
                  fill: Style.textDisabled, border: 0, label: Style.textOnPrimary },
            ]
        }

        function test_buttonLook(data) {
            parkPointer()
            const properties = { enabled: data.enabled, outline: data.outline }
            if (data.colour !== "")
                properties.buttonColor = data.colour
            const button = createTemporaryObject(buttonComponent, root, properties)
            if (data.hover) {
                mouseMove(button, button.width / 2, button.height / 2)
                if (data.enabled)
                    tryVerify(() => button.hovered)
            }
            tryColor(button.background, "color", data.fill, "fill")
            compare(button.background.border.width, data.border)
            if (data.outline)
                tryColor(button.background.border, "color", button.buttonColor, "border")
            tryColor(button.contentItem, "color", data.label, "label")
            compare(button.background.radius, Style.buttonRadius)
            compare(button.contentItem.font.pixelSize, Style.fontSizeBody)
            verify(button.contentItem.font.bold)
        }

        function test_buttonFillChangeIsAnimated() {
            parkPointer()
            const button = createTemporaryObject(buttonComponent, root)
            tryColor(button.background, "color", Style.primaryColor)
            verifyAnimated(Style.animDuration, () => { button.enabled = false },
                           () => [{ target: button.background, property: "color", from: Qt.color(Style.primaryColor),
                                    to: Qt.color(Style.textDisabled) }])
        }

        function test_buttonWidth_data() {
            return [
                { tag: "short label", text: "OK", wide: false },
                { tag: "long label", text: "I understand, continue with this storage device", wide: true },
            ]
        }

        function test_buttonWidth(data) {
            const button = createTemporaryObject(buttonComponent, root, { text: data.text })
            compare(button.implicitHeight, Style.buttonHeight)
            if (data.wide) {
                compare(button.width, button.contentItem.implicitWidth + 32)
                verify(button.width > 160)
            } else {
                compare(button.width, 160)
            }
        }

        function test_cardLook_data() {
            return [
                { tag: "plain", selected: false, hoverEnabled: true, hover: false, fill: Style.cardColor,
                  border: Style.borderColor, borderWidth: 1 },
                { tag: "under the pointer", selected: false, hoverEnabled: true, hover: true, fill: Style.cardHoverColor,
                  border: Style.borderColor, borderWidth: 1 },
                { tag: "selected", selected: true, hoverEnabled: true, hover: false, fill: Style.cardSelectedColor,
                  border: Style.primaryColor, borderWidth: 2 },
                { tag: "selected under the pointer", selected: true, hoverEnabled: true, hover: true,
                  fill: Style.cardSelectedColor, border: Style.primaryColor, borderWidth: 2 },
                { tag: "no hover", selected: false, hoverEnabled: false, hover: true, fill: Style.cardColor,
                  border: Style.borderColor, borderWidth: 1 },
            ]
        }

        function test_cardLook(data) {
            parkPointer()
            const card = createTemporaryObject(cardComponent, root,
                                               { selected: data.selected, hoverEnabled: data.hoverEnabled })
            compare(card.height, 80)
            compare(card.radius, Style.cardRadius)
            if (data.hover)
                mouseMove(card, 10, 10)
            tryColor(card, "color", data.fill, "fill")
            tryColor(card.border, "color", data.border, "border")
            compare(card.border.width, data.borderWidth)
        }

        // A MouseArea without hover reports the pointer while a button is held.
        function test_cardWithoutHoverNeverTakesTheHoverColourButClicks() {
            parkPointer()
            const card = createTemporaryObject(cardComponent, root, { hoverEnabled: false })
            const spy = createTemporaryObject(spyComponent, testCase, { target: card, signalName: "clicked" })
            tryColor(card, "color", Style.cardColor)
            const colourChanges = createTemporaryObject(spyComponent, testCase, { target: card, signalName: "colorChanged" })
            mousePress(card, 10, 10)
            // Long enough for a colour change set off by the press to show.
            waitForAnimationTime(Style.animDuration)
            compare(colourChanges.count, 0, "the colour stays while the button is held")
            mouseRelease(card, 10, 10)
            compare(spy.count, 1)
        }

        function test_cardClickOnItsContent_data() {
            return [
                { tag: "text", item: "cardText" },
                { tag: "shape", item: "cardShape" },
            ]
        }

        function test_cardClickOnItsContent(data) {
            const card = createTemporaryObject(cardComponent, root)
            const spy = createTemporaryObject(spyComponent, testCase, { target: card, signalName: "clicked" })
            const item = child(card, data.item)
            // The content lies inside the 16-pixel margin.
            const origin = item.mapToItem(card, 0, 0)
            verify(origin.x >= 16 && origin.y >= 16)
            mouseClick(item, 5, 5)
            compare(spy.count, 1)
        }

        function test_cardWithoutParentIs200Wide() {
            const card = bareCardComponent.createObject(null)
            compare(card.width, 200)
            card.destroy()
        }

        function test_stepHeader_data() {
            return [
                { tag: "full", compact: false, subtitle: "Select the system image", titleSize: 20, subtitleSize: 13,
                  spacing: 4, margin: 8 },
                { tag: "compact", compact: true, subtitle: "Select the system image", titleSize: 14, subtitleSize: 12,
                  spacing: 2, margin: 4 },
                { tag: "no subtitle", compact: false, subtitle: "", titleSize: 20, subtitleSize: 13, spacing: 4, margin: 8 },
            ]
        }

        function test_stepHeader(data) {
            const layout = createTemporaryObject(headerComponent, root)
            const header = layout.children[0]
            header.title = "Select Image"
            header.subtitle = data.subtitle
            header.compact = data.compact
            const title = child(header, "title")
            const subtitle = child(header, "subtitle")
            const divider = child(header, "divider")
            waitForPolish(layout)

            compare(header.width, 400, "fills the width of its layout")
            compare(title.font.pixelSize, data.titleSize)
            compare(subtitle.font.pixelSize, data.subtitleSize)
            verify(title.font.bold)
            compare(title.color, Style.textPrimary)
            compare(subtitle.color, Style.textSecondary)
            compare(divider.height, 1)
            compare(divider.width, 400)
            compare(divider.color, Style.dividerColor)
            compare(subtitle.visible, data.subtitle !== "")

            let expected = title.height + data.spacing + data.margin
            if (data.subtitle !== "")
                expected += subtitle.height + data.spacing
            compare(divider.y, expected, "no gap for a hidden subtitle")
            compare(header.implicitHeight, expected + 1 + data.margin)
        }

        function test_stepHeaderTitleStaysOnOneLine() {
            const layout = createTemporaryObject(headerComponent, root)
            const header = layout.children[0]
            header.title = "A title much longer than the four hundred pixels that the layout gives it here"
            const title = child(header, "title")
            compare(title.lineCount, 1)
            verify(!title.truncated)
        }

        function test_progressBar_data() {
            return [
                { tag: "empty", value: 0, fraction: 0 },
                { tag: "half", value: 0.5, fraction: 0.5 },
                { tag: "full", value: 1, fraction: 1 },
            ]
        }

        function test_progressBar(data) {
            const bar = createTemporaryObject(progressComponent, root, { value: data.value })
            compare(bar.implicitWidth, 200)
            compare(bar.implicitHeight, 8)
            const fill = child(bar, "bar")
            tryCompare(fill, "width", bar.contentItem.width * data.fraction)
            compare(fill.height, bar.contentItem.height)
            compare(bar.background.color, Style.dividerColor)
            compare(fill.color, Style.primaryColor)
        }

        // The bar stands where its percentage says at every moment: a value
        // that comes every tenth of a second, and a bar that has just got its
        // width (a block that has just come into view), show at once.
        function test_progressBarKeepsUpWithItsValue_data() {
            return [
                { tag: "value rises", change: bar => { bar.value = 0.92 }, fraction: 0.92 },
                { tag: "value falls", change: bar => { bar.value = 0.1 }, fraction: 0.1 },
                { tag: "bar gets its width", change: bar => { bar.width = 400 }, fraction: 0.5 },
            ]
        }

        function test_progressBarKeepsUpWithItsValue(data) {
            const bar = createTemporaryObject(progressComponent, root, { value: 0.5 })
            const fill = child(bar, "bar")
            tryCompare(fill, "width", bar.contentItem.width * 0.5)
            data.change(bar)
            compare(fill.width, bar.contentItem.width * data.fraction)
        }

        function test_switchSlidesItsKnob() {
            const control = createTemporaryObject(switchComponent, root)
            const knob = child(control, "knob")
            compare(control.indicator.width, 36)
            compare(control.indicator.height, 20)
            compare(control.indicator.x, control.leftPadding)
            compare(knob.x, 3)
            compare(knob.y, 3)
            tryColor(control.indicator, "color", "#cccccc")

            verifyAnimated(150, () => control.toggle(), () => [
                { target: knob, property: "x", from: 3, to: 19 },
                { target: control.indicator, property: "color", from: Qt.color("#cccccc"), to: Qt.color(Style.actionColor) },
            ])
        }

        function test_textFieldBorderFollowsFocus() {
            const field = createTemporaryObject(textFieldComponent, root)
            compare(field.implicitHeight, 36)
            compare(field.background.border.width, 1)
            tryColor(field.background.border, "color", Style.borderColor)
            field.forceActiveFocus()
            compare(field.background.border.width, 2)
            tryColor(field.background.border, "color", Style.primaryColor)
            compare(field.background.color, Style.surfaceColor)
            compare(field.color, Style.textPrimary)
            compare(field.placeholderTextColor, Style.textSecondary)
        }
    }
}
