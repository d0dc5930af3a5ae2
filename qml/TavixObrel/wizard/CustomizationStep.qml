import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel
import "ExternalContent.js" as ExternalContent

// First-boot settings and the wizard's one confirmation that the chosen disk
// will be erased. Saving builds the settings map from the switched-on cards,
// skipping gives the empty map; either way the map is stored only on OK.
// The two passwords live in their fields and in that map, nowhere else.
Item {
    id: customizationStep

    readonly property var countryCodes: ["CN", "US", "GB", "JP", "DE", "FR"]
    readonly property var timeZones: ["Asia/Shanghai", "Asia/Tokyo", "America/New_York", "America/Los_Angeles",
                                      "Europe/London", "Europe/Berlin"]

    // Lower case, one "-" per UTF-16 unit outside a-z and 0-9, no trailing "-".
    function defaultHostname(deviceName) {
        const name = String(deviceName || "").toLowerCase().replace(/[^a-z0-9]/g, "-").replace(/-+$/, "")
        return name !== "" ? name : "tavix-robot"
    }

    function collectSettings() {
        const settings = {}
        if (wifiSwitch.checked && ssidField.text.length > 0) {
            settings.wifi = {
                ssid: ssidField.text,
                password: passwordField.text,
                country: wifiCountry.currentText
            }
        }
        if (hostnameSwitch.checked && hostnameField.text.length > 0)
            settings.hostname = hostnameField.text
        if (userSwitch.checked && usernameField.text.length > 0) {
            settings.user = {
                username: usernameField.text,
                password: userPasswordField.text
            }
        }
        settings.ssh = sshSwitch.checked
        if (tzSwitch.checked)
            settings.timezone = tzCombo.currentText
        return settings
    }

    function confirm(settings) {
        confirmDialog.pendingSettings = settings
        confirmDialog.open()
    }

    function collectAndConfirm() {
        confirm(collectSettings())
    }

    component CardTitle: Text {
        font.pixelSize: Style.fontSizeCaption
        font.bold: true
        color: Style.textPrimary
    }

    component SettingsCard: TavixPanel {
        id: card

        property int margin: 10
        default property alias content: column.data
        property alias spacing: column.spacing

        implicitHeight: column.implicitHeight + 2 * margin

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: card.margin
            spacing: 6
        }
    }

    component PasswordToggle: ToolButton {
        id: toggle

        checkable: true
        flat: true
        implicitWidth: 36
        implicitHeight: 36

        contentItem: Text {
            text: toggle.checked ? "◉" : "◎"
            font.pixelSize: 16
            color: Style.textSecondary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: Style.buttonRadius
            color: toggle.hovered ? Style.borderColor : "transparent"

            FocusFrame {
                objectName: "focusFrame"
                inset: 0
                visible: toggle.visualFocus
            }
        }
    }

    component SmallComboBox: ComboBox {
        id: combo

        font.pixelSize: Style.fontSizeCaption
        // Return and Enter open the closed list as Space does; in the open
        // list they take the highlighted entry, as the box itself does. The
        // box acts on the release, so the list opens on the release too.
        function isReturn(event) {
            return event.key === Qt.Key_Return || event.key === Qt.Key_Enter
        }
        Keys.onPressed: (event) => event.accepted = isReturn(event) && !popup.visible
        Keys.onReleased: (event) => {
            if (isReturn(event) && !popup.visible) {
                popup.open()
                event.accepted = true
            }
        }
        delegate: ItemDelegate {
            id: entry
            required property string modelData
            required property int index
            width: combo.width
            height: 26
            highlighted: combo.highlightedIndex === index
            contentItem: Text {
                text: entry.modelData
                font.pixelSize: Style.fontSizeCaption
                color: Style.textPrimary
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    // Keeps the control that the keyboard moved to in view.
    function showInScrollView(item) {
        const flickable = scrollView.contentItem
        let inside = item
        while (inside && inside !== content)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(content, 0, 0).y
        const bottom = top + item.height
        if (top < flickable.contentY)
            flickable.contentY = Math.max(0, top - 8)
        else if (bottom > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(flickable.contentHeight - flickable.height, bottom - flickable.height + 8)
    }

    Connections {
        target: customizationStep.Window.window
        function onActiveFocusItemChanged() {
            const item = customizationStep.Window.activeFocusItem
            if (customizationStep.visible)
                customizationStep.showInScrollView(item)
        }
    }

    ScrollView {
        id: scrollView
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 60
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            id: content
            width: scrollView.availableWidth
            spacing: 10

            Item {
                Layout.preferredHeight: 12
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Style.sideMargin
                Layout.rightMargin: Style.sideMargin
                spacing: 10

                StepHeader {
                    compact: true
                    title: qsTr("系统配置")
                    subtitle: qsTr("这些设置不会写入存储卡，机器人启动时使用镜像自带的设置（可跳过）")
                }

                SettingsCard {
                    objectName: "wifiCard"
                    Layout.fillWidth: true
                    margin: 12
                    spacing: 8

                    RowLayout {
                        spacing: 8
                        TavixSwitch {
                            id: wifiSwitch
                            objectName: "wifiSwitch"
                            checked: true
                        }
                        CardTitle {
                            text: qsTr("配置 WiFi 网络")
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        visible: wifiSwitch.checked
                        spacing: 6

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8

                            TavixTextField {
                                id: ssidField
                                objectName: "ssidField"
                                Layout.fillWidth: true
                                placeholderText: qsTr("WiFi 名称 (SSID)")
                            }
                            TavixTextField {
                                id: passwordField
                                objectName: "passwordField"
                                Layout.fillWidth: true
                                placeholderText: qsTr("WiFi 密码")
                                echoMode: wifiPwVisible.checked ? TextInput.Normal : TextInput.Password
                            }
                            PasswordToggle {
                                id: wifiPwVisible
                                objectName: "wifiPwVisible"
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8

                            Text {
                                text: qsTr("国家代码:")
                                font.pixelSize: Style.fontSizeCaption
                                color: Style.textSecondary
                            }
                            SmallComboBox {
                                id: wifiCountry
                                objectName: "wifiCountry"
                                implicitWidth: 90
                                implicitHeight: 28
                                model: customizationStep.countryCodes
                            }
                            Item {
                                Layout.fillWidth: true
                            }
                            TavixSwitch {
                                id: sshSwitch
                                objectName: "sshSwitch"
                                checked: true
                            }
                            CardTitle {
                                text: qsTr("启用 SSH")
                            }
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10

                    SettingsCard {
                        objectName: "hostnameCard"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop

                        RowLayout {
                            spacing: 6
                            TavixSwitch {
                                id: hostnameSwitch
                                objectName: "hostnameSwitch"
                                checked: true
                            }
                            CardTitle {
                                text: qsTr("设置主机名")
                            }
                        }
                        TavixTextField {
                            id: hostnameField
                            objectName: "hostnameField"
                            Layout.fillWidth: true
                            visible: hostnameSwitch.checked
                            placeholderText: qsTr("主机名")
                            // The initial value only; what the user types replaces it.
                            Component.onCompleted: text = customizationStep.defaultHostname(
                                                       wizardContainer.selectedDeviceName)
                        }
                    }

                    SettingsCard {
                        objectName: "timezoneCard"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop

                        RowLayout {
                            spacing: 6
                            TavixSwitch {
                                id: tzSwitch
                                objectName: "tzSwitch"
                                checked: true
                            }
                            CardTitle {
                                text: qsTr("设置时区")
                            }
                        }
                        SmallComboBox {
                            id: tzCombo
                            objectName: "tzCombo"
                            Layout.fillWidth: true
                            implicitHeight: 28
                            visible: tzSwitch.checked
                            model: customizationStep.timeZones
                        }
                    }
                }

                SettingsCard {
                    objectName: "userCard"
                    Layout.fillWidth: true

                    RowLayout {
                        spacing: 6
                        TavixSwitch {
                            id: userSwitch
                            objectName: "userSwitch"
                            checked: true
                        }
                        CardTitle {
                            text: qsTr("设置用户名和密码")
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        visible: userSwitch.checked
                        spacing: 6

                        TavixTextField {
                            id: usernameField
                            objectName: "usernameField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("用户名")
                            text: "tavix"
                        }
                        TavixTextField {
                            id: userPasswordField
                            objectName: "userPasswordField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("密码")
                            echoMode: pwVisible.checked ? TextInput.Normal : TextInput.Password
                        }
                        PasswordToggle {
                            id: pwVisible
                            objectName: "pwVisible"
                            ToolTip.visible: hovered
                            ToolTip.text: checked ? qsTr("隐藏密码") : qsTr("显示密码")
                        }
                    }
                }

                Item {
                    Layout.preferredHeight: 8
                }
            }
        }
    }

    NavigationRow {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: Style.sideMargin
        anchors.rightMargin: Style.sideMargin
        anchors.bottomMargin: 16
        backText: qsTr("上一步")
        nextText: qsTr("保存并继续")
        nextName: "saveButton"
        onBack: wizardContainer.goBack()
        onNext: customizationStep.collectAndConfirm()

        TavixButton {
            objectName: "skipButton"
            text: qsTr("跳过配置")
            outline: true
            onClicked: customizationStep.confirm({})
        }
    }

    Dialog {
        id: confirmDialog
        objectName: "confirmDialog"

        // The map OK stores. It holds the passwords, so it is emptied again
        // whenever the dialog closes.
        property var pendingSettings: ({})
        // The writer found the chosen disk's row gone at OK.
        property bool driveRefused: false
        // The chosen disk is still there: the storage page below ends the
        // choice when its row leaves the list, and the writer checks the row again.
        readonly property bool driveAvailable: wizardContainer.selectedDrive !== "" && !driveRefused

        // The disk by name, device path and size, so that the user sees which
        // disk is meant even among disks of one size.
        readonly property string driveName: {
            if (wizardContainer.selectedDrive !== "")
                return Style.formatDrive(wizardContainer.selectedDriveName, wizardContainer.selectedDrive,
                                         wizardContainer.selectedDriveSize)
            return wizardContainer.selectedDriveName !== "" ? wizardContainer.selectedDriveName
                                                            : qsTr("所选存储设备")
        }

        title: qsTr("确认烧录")
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.min(customizationStep.width * 0.75, 420)
        standardButtons: Dialog.Ok | Dialog.Cancel
        footer: TavixDialogButtons {}

        Component.onCompleted: standardButton(Dialog.Ok).enabled = Qt.binding(() => confirmDialog.driveAvailable)

        onAccepted: {
            if (!driveAvailable)
                return
            // The writer takes the disk of the row the user chose, not whatever the
            // path leads to now; the write later goes to this disk or nowhere.
            if (!imageWriter.setDst(wizardContainer.selectedDrive, wizardContainer.selectedDriveSize,
                                    wizardContainer.selectedDriveId)) {
                driveRefused = true
                Qt.callLater(open)
                return
            }
            wizardContainer.customizationSettings = pendingSettings
            pendingSettings = {}
            wizardContainer.goNext()
        }
        onClosed: pendingSettings = {}

        Connections {
            target: wizardContainer
            function onSelectedDriveIdChanged() { confirmDialog.driveRefused = false }
        }

        ColumnLayout {
            width: confirmDialog.availableWidth
            spacing: 12

            Text {
                objectName: "confirmText"
                Layout.fillWidth: true
                // The disk's name comes from its hardware: escaped, so it shows as written.
                text: confirmDialog.driveAvailable
                      ? qsTr("即将对 <b>%1</b> 进行烧录，\n该操作将 <font color='#D32F2F'>清除数据卡上的全部数据</font>。")
                        .arg(ExternalContent.escapeHtml(confirmDialog.driveName))
                      : qsTr("所选存储设备已被移除或更换，请返回上一步重新选择。")
                textFormat: Text.RichText
                font.pixelSize: Style.fontSizeBody
                color: Style.textPrimary
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            // Entered settings must not look as if they went onto the card.
            Text {
                objectName: "settingsNote"
                Layout.fillWidth: true
                visible: Object.keys(confirmDialog.pendingSettings).length > 0
                text: qsTr("您填写的设置不会写入存储卡。")
                textFormat: Text.PlainText
                font.pixelSize: Style.fontSizeBody
                font.bold: true
                color: Style.textPrimary
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "confirmHint"
                Layout.fillWidth: true
                text: qsTr("请确认已选择正确的存储卡，此操作不可撤销。")
                textFormat: Text.PlainText
                font.pixelSize: Style.fontSizeCaption
                color: Style.textSecondary
                wrapMode: Text.WordWrap
            }
        }
    }
}
