import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// The disk to be overwritten. System disks are hidden until the user asks to
// see them, and choosing one takes a second confirmation; read-only disks
// cannot be chosen. The choice is the device path alone, kept in the container.
Item {
    id: storageStep

    property bool hideSystemDrives: true

    readonly property var selectedImage: wizardContainer.selectedImage || ({})

    function displayName(description, device) {
        return description !== "" ? description : device
    }

    function selectDrive(device, name, size) {
        wizardContainer.selectedDrive = device
        wizardContainer.selectedDriveName = name
        wizardContainer.selectedDriveSize = size
    }

    // A click on a row: read-only first, so a read-only system disk opens no
    // dialog either; a system disk is chosen only through the dialog.
    function chooseRow(device, description, size, isReadOnly, isSystem) {
        if (isReadOnly)
            return
        if (isSystem) {
            systemDriveDialog.targetDevice = device
            systemDriveDialog.targetName = displayName(description, device)
            systemDriveDialog.targetSize = size
            systemDriveDialog.open()
            return
        }
        selectDrive(device, displayName(description, device), size)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Style.sideMargin
        spacing: 16

        StepHeader {
            title: qsTr("选择存储设备")
            subtitle: qsTr("选择要写入镜像的 SD 卡或存储设备")
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            radius: 8
            color: "#FFF3E0"

            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                Text {
                    text: "\u26A0"
                    font.pixelSize: 18
                    color: "#E65100"
                }
                Text {
                    objectName: "notice"
                    Layout.fillWidth: true
                    text: qsTr("注意：目标设备上的所有数据将被清除！")
                    font.pixelSize: Style.fontSizeCaption
                    color: "#E65100"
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

        ListView {
            id: driveListView
            objectName: "driveListView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            clip: true
            model: driveListModel

            delegate: Item {
                id: row

                required property string device
                required property string description
                required property var size
                required property var mountpoints
                required property bool isUsb
                required property bool isScsi
                required property bool isReadOnly
                required property bool isSystem

                readonly property bool shouldShow: !storageStep.hideSystemDrives || !isSystem
                readonly property string name: storageStep.displayName(description, device)
                readonly property var mountList: mountpoints ? Array.from(mountpoints) : []

                width: ListView.view.width
                height: shouldShow ? 72 : 0
                visible: shouldShow
                opacity: shouldShow ? 1 : 0

                TavixCard {
                    objectName: "driveCard"
                    anchors.fill: parent
                    visible: row.shouldShow
                    opacity: row.shouldShow ? 1 : 0
                    selected: wizardContainer.selectedDrive === row.device
                    onClicked: storageStep.chooseRow(row.device, row.description, row.size,
                                                     row.isReadOnly, row.isSystem)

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

                                    Rectangle {
                                        objectName: "systemBadge"
                                        visible: row.isSystem
                                        Layout.preferredWidth: systemLabel.implicitWidth + 12
                                        Layout.preferredHeight: 20
                                        radius: 4
                                        color: "#FFF3E0"

                                        Text {
                                            id: systemLabel
                                            anchors.centerIn: parent
                                            text: qsTr("系统盘")
                                            font.pixelSize: 10
                                            color: "#E65100"
                                        }
                                    }

                                    Rectangle {
                                        objectName: "readOnlyBadge"
                                        visible: row.isReadOnly
                                        Layout.preferredWidth: readOnlyLabel.implicitWidth + 12
                                        Layout.preferredHeight: 20
                                        radius: 4
                                        color: "#FFEBEE"

                                        Text {
                                            id: readOnlyLabel
                                            anchors.centerIn: parent
                                            text: qsTr("只读")
                                            font.pixelSize: 10
                                            color: "#C62828"
                                        }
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
                visible: driveListView.count === 0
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

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 50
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

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            TavixButton {
                objectName: "backButton"
                text: qsTr("上一步")
                outline: true
                onClicked: wizardContainer.goBack()
            }

            Item {
                Layout.fillWidth: true
            }

            TavixButton {
                objectName: "nextButton"
                text: qsTr("下一步")
                buttonColor: Style.actionColor
                enabled: wizardContainer.selectedDrive !== ""
                onClicked: wizardContainer.goNext()
            }
        }
    }

    Dialog {
        id: systemDriveDialog
        objectName: "systemDriveDialog"

        property string targetDevice: ""
        property string targetName: ""
        property real targetSize: 0

        title: qsTr("警告")
        modal: true
        anchors.centerIn: parent
        width: 400

        onAccepted: storageStep.selectDrive(targetDevice, targetName, targetSize)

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
                text: systemDriveDialog.targetName + " (" + Style.formatSize(systemDriveDialog.targetSize) + ")"
                textFormat: Text.PlainText
                font.pixelSize: Style.fontSizeBody
                font.bold: true
                color: Style.errorColor
                wrapMode: Text.WordWrap
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("写入此设备将导致系统无法启动！确定要继续吗？")
                font.pixelSize: Style.fontSizeBody
                color: Style.textPrimary
                wrapMode: Text.WordWrap
            }
        }

        footer: DialogButtonBox {
            Button {
                objectName: "rejectButton"
                text: qsTr("取消")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "acceptButton"
                text: qsTr("我确定，继续选择")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
