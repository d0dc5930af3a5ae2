import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// The disk to be overwritten. System disks are hidden until the user asks to
// see them, and choosing one takes a second confirmation; read-only disks
// cannot be chosen. The choice is the row the user chose (its drive id), kept
// in the container with the path, name and size the user saw: a disk that
// comes later under the same path is another row, and a chosen row that
// leaves the list ends the choice. The chosen disk is always shown, so that
// Next never goes on with a disk the page does not show. Rows come and go as
// disks do: a click or a key press chooses only the disk the user saw (see
// TavixList), a click refused so says why, and the confirmation closes when
// its disk leaves the list.
Item {
    id: storageStep

    property bool hideSystemDrives: true
    // The chosen disk left the list and the choice with it; shown until the next choice.
    property bool chosenDriveGone: false

    readonly property var selectedImage: wizardContainer.selectedImage || ({})
    // The rows the list shows: all of them, less the hidden system disks.
    readonly property int shownRowCount: diskRows.shownCount

    function displayName(description, device) {
        return description !== "" ? description : device
    }

    function isChosen(driveId) {
        return wizardContainer.selectedDrive !== "" && wizardContainer.selectedDriveId === driveId
    }

    function isShown(isSystem, driveId) {
        return !hideSystemDrives || !isSystem || isChosen(driveId)
    }

    function selectDrive(device, name, size, driveId) {
        wizardContainer.selectedDrive = device
        wizardContainer.selectedDriveName = name
        wizardContainer.selectedDriveSize = size
        wizardContainer.selectedDriveId = driveId
        chosenDriveGone = false
    }

    // A chosen disk that went is no choice any more, whatever takes its path.
    function forgetGoneChoice() {
        const id = wizardContainer.selectedDriveId
        if (wizardContainer.selectedDrive === "" || id < 0 || driveListModel.hasDrive(id))
            return
        selectDrive("", "", 0, -1)
        chosenDriveGone = true
    }

    // A click on a row: read-only first, so a read-only system disk opens no
    // dialog either; a system disk is chosen only through the dialog.
    function chooseRow(device, description, size, isReadOnly, isSystem, driveId) {
        if (isReadOnly)
            return
        if (isSystem) {
            systemDriveDialog.targetDevice = device
            systemDriveDialog.targetName = displayName(description, device)
            systemDriveDialog.targetSize = size
            systemDriveDialog.targetDriveId = driveId
            systemDriveDialog.open()
            return
        }
        selectDrive(device, displayName(description, device), size, driveId)
    }

    Component.onCompleted: forgetGoneChoice()

    Connections {
        target: driveListModel
        function onRowsRemoved() { storageStep.forgetGoneChoice() }
        function onModelReset() { storageStep.forgetGoneChoice() }
    }

    // Every row of the model, shown or not, as the page needs to know them:
    // how many are shown, and when the disk awaiting confirmation goes.
    Instantiator {
        id: diskRows

        property int shownCount: 0

        model: driveListModel
        delegate: QtObject {
            required property int driveId
            required property bool isSystem
            readonly property bool shown: storageStep.isShown(isSystem, driveId)
            onShownChanged: diskRows.shownCount += shown ? 1 : -1
        }
        onObjectAdded: (index, object) => {
            if (object.shown)
                ++shownCount
        }
        onObjectRemoved: (index, object) => {
            if (object.shown)
                --shownCount
            // The disk awaiting confirmation went: its confirmation must not
            // choose whatever comes next under its path.
            if (systemDriveDialog.visible && object.driveId === systemDriveDialog.targetDriveId)
                systemDriveDialog.reject()
        }
    }

    PageLayout {
        id: layout

        StepHeader {
            compact: layout.compact
            title: qsTr("选择存储设备")
            subtitle: qsTr("选择要写入镜像的 SD 卡或存储设备")
        }

        // The erase notice and, beside it, the check box: together in one row,
        // so that the list keeps room for its rows.
        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: layout.compact ? 36 : 48
                radius: 8
                color: Style.noticeColor

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8

                    Text {
                        text: "\u26A0"
                        font.pixelSize: 18
                        color: Style.noticeTextColor
                    }
                    Text {
                        objectName: "notice"
                        Layout.fillWidth: true
                        text: qsTr("注意：目标设备上的所有数据将被清除！")
                        font.pixelSize: Style.fontSizeCaption
                        color: Style.noticeTextColor
                        wrapMode: Text.WordWrap
                    }
                }
            }

            CheckBox {
                id: hideSystemCheckbox
                objectName: "hideSystemCheckbox"
                text: qsTr("隐藏系统驱动盘")
                checked: storageStep.hideSystemDrives
                onCheckedChanged: storageStep.hideSystemDrives = checked
                ToolTip.visible: hovered
                ToolTip.text: qsTr("勾选后将隐藏包含操作系统的磁盘，避免误操作")
            }
        }

        TavixList {
            id: driveListView
            objectName: "driveListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            model: driveListModel

            delegate: Item {
                id: row

                required property int index
                required property string device
                required property string description
                required property var size
                required property var mountpoints
                required property bool isUsb
                required property bool isScsi
                required property bool isReadOnly
                required property bool isSystem
                required property int driveId

                readonly property bool shouldShow: storageStep.isShown(isSystem, driveId)
                readonly property string name: storageStep.displayName(description, device)
                readonly property var mountList: mountpoints ? Array.from(mountpoints) : []

                function activate() {
                    ListView.view.currentIndex = index
                    storageStep.chooseRow(device, description, size, isReadOnly, isSystem, driveId)
                }

                width: ListView.view.width
                height: shouldShow ? 72 : 0
                visible: shouldShow
                opacity: shouldShow ? 1 : 0

                TavixCard {
                    objectName: "driveCard"

                    property int pressToken: -1

                    anchors.fill: parent
                    visible: row.shouldShow
                    opacity: row.shouldShow ? 1 : 0
                    // The chosen disk is its row: another disk that takes the
                    // same path is another row, not the one chosen.
                    selected: storageStep.isChosen(row.driveId)
                    keyboardFocus: row.ListView.isCurrentItem && row.ListView.view.keyboardFocus
                    onPressedChanged: {
                        if (pressed)
                            pressToken = driveListView.pressToken()
                    }
                    onClicked: {
                        if (driveListView.isClickOf(pressToken))
                            row.activate()
                    }

                    contentItem: [
                        RowLayout {
                            anchors.fill: parent
                            spacing: 12

                            Rectangle {
                                objectName: "driveIcon"
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 40
                                radius: 8
                                opacity: 0.15
                                color: row.isSystem ? Style.warningColor
                                                    : (row.isUsb ? Style.primaryColor : Style.successColor)

                                Text {
                                    objectName: "driveEmoji"
                                    anchors.centerIn: parent
                                    font.pixelSize: 20
                                    text: row.isUsb ? "\u{1F50C}" : (row.isScsi ? "\u{1F4BF}" : "\u{1F4BE}")
                                }
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2

                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8

                                    Text {
                                        objectName: "driveName"
                                        Layout.fillWidth: true
                                        text: row.name
                                        textFormat: Text.PlainText
                                        font.pixelSize: Style.fontSizeBody
                                        font.bold: true
                                        color: Style.textPrimary
                                        elide: Text.ElideRight
                                    }

                                    Badge {
                                        objectName: "systemBadge"
                                        visible: row.isSystem
                                        Layout.preferredHeight: 20
                                        color: Style.noticeColor
                                        text: qsTr("系统盘")
                                        textColor: Style.noticeTextColor
                                    }

                                    Badge {
                                        objectName: "readOnlyBadge"
                                        visible: row.isReadOnly
                                        Layout.preferredHeight: 20
                                        color: Style.readOnlyColor
                                        text: qsTr("只读")
                                        textColor: Style.readOnlyTextColor
                                    }
                                }

                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 8

                                    Text {
                                        objectName: "devicePath"
                                        text: row.device
                                        textFormat: Text.PlainText
                                        font.pixelSize: Style.fontSizeCaption
                                        color: Style.textSecondary
                                    }
                                    Text {
                                        text: "•"
                                        font.pixelSize: Style.fontSizeCaption
                                        color: Style.textDisabled
                                    }
                                    Text {
                                        objectName: "driveSize"
                                        text: Style.formatSize(row.size)
                                        font.pixelSize: Style.fontSizeCaption
                                        color: Style.textSecondary
                                    }
                                    Text {
                                        objectName: "mountSeparator"
                                        visible: row.mountList.length > 0
                                        text: "•"
                                        font.pixelSize: Style.fontSizeCaption
                                        color: Style.textDisabled
                                    }
                                    Text {
                                        objectName: "mountpoints"
                                        Layout.fillWidth: true
                                        visible: row.mountList.length > 0
                                        text: row.mountList.join(", ")
                                        textFormat: Text.PlainText
                                        font.pixelSize: Style.fontSizeCaption
                                        color: Style.textSecondary
                                        elide: Text.ElideRight
                                    }
                                    Item {
                                        Layout.fillWidth: true
                                        visible: row.mountList.length === 0
                                    }
                                }
                            }
                        }
                    ]
                }
            }

            Text {
                id: emptyText
                objectName: "emptyText"
                anchors.centerIn: parent
                // Also when every row is a hidden system disk: an empty-looking
                // list must say why.
                visible: storageStep.shownRowCount === 0
                text: qsTr("未检测到可用的存储设备\n请插入 SD 卡或 USB 存储设备")
                horizontalAlignment: Text.AlignHCenter
                lineHeight: 1.5
                font.pixelSize: Style.fontSizeBody
                color: Style.textSecondary
            }

            // Below the empty-list text while that shows, so both stay readable.
            Text {
                objectName: "scanError"
                anchors.horizontalCenter: parent.horizontalCenter
                y: emptyText.visible ? emptyText.y + emptyText.height + 12 : (parent.height - height) / 2
                width: driveListView.width - 40
                visible: driveListModel.lastError !== ""
                text: qsTr("设备扫描出错：") + driveListModel.lastError
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: Style.fontSizeCaption
                color: Style.errorColor
            }
        }

        // Why there is no choice now, or why a click chose nothing.
        Text {
            objectName: "choiceNote"
            Layout.fillWidth: true
            visible: text !== ""
            text: storageStep.chosenDriveGone ? qsTr("所选存储设备已被移除或更换，请重新选择。")
                                              : (refusedClickNote.running ? qsTr("设备列表刚刚发生变化，请再次选择。") : "")
            font.pixelSize: Style.fontSizeCaption
            color: Style.errorColor
            wrapMode: Text.WordWrap

            Timer {
                id: refusedClickNote
                interval: 4000
            }
            Connections {
                target: driveListView
                function onChoiceRefused() { refusedClickNote.restart() }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: layout.compact ? 36 : 50
            radius: 8
            color: Style.cardSelectedColor

            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                Text {
                    text: qsTr("将烧录:")
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                }
                Text {
                    objectName: "imageName"
                    Layout.fillWidth: true
                    text: storageStep.selectedImage.name || ""
                    textFormat: Text.PlainText
                    font.pixelSize: Style.fontSizeCaption
                    font.bold: true
                    color: Style.primaryColor
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "imageSize"
                    text: Style.formatSize(storageStep.selectedImage.extractSize || 0)
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                }
            }
        }

        NavigationRow {
            backText: qsTr("上一步")
            nextText: qsTr("下一步")
            nextEnabled: wizardContainer.selectedDrive !== ""
            onBack: wizardContainer.goBack()
            onNext: wizardContainer.goNext()
        }
    }

    Dialog {
        id: systemDriveDialog
        objectName: "systemDriveDialog"

        property string targetDevice: ""
        property string targetName: ""
        property real targetSize: 0
        property int targetDriveId: -1

        title: qsTr("警告")
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.min(400, storageStep.width - 2 * Style.sideMargin)

        onAccepted: storageStep.selectDrive(targetDevice, targetName, targetSize, targetDriveId)

        ColumnLayout {
            width: systemDriveDialog.availableWidth
            spacing: 16

            Text {
                Layout.fillWidth: true
                text: qsTr("您选择的设备可能包含操作系统文件：")
                font.pixelSize: Style.fontSizeBody
                color: Style.textPrimary
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "targetText"
                Layout.fillWidth: true
                text: Style.formatDrive(systemDriveDialog.targetName, systemDriveDialog.targetDevice,
                                        systemDriveDialog.targetSize)
                textFormat: Text.PlainText
                font.pixelSize: Style.fontSizeBody
                font.bold: true
                color: Style.errorColor
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("写入此设备将导致系统无法启动！确定要继续吗？")
                font.pixelSize: Style.fontSizeBody
                color: Style.textPrimary
                wrapMode: Text.WordWrap
            }
        }

        footer: TavixDialogButtons {
            TavixDialogButton {
                objectName: "rejectButton"
                text: qsTr("取消")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            TavixDialogButton {
                objectName: "acceptButton"
                text: qsTr("我确定，继续选择")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
