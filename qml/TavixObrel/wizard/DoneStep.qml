import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// The end of both step lists: what was done, and the way back to the start.
Item {
    id: doneStep

    readonly property bool esp32Task: wizardContainer.selectedTask === "flash_esp32"

    PageLayout {
        id: layout

        normalSpacing: 24

        Item {
            Layout.fillHeight: true
        }

        Rectangle {
            objectName: "successBadge"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: layout.compact ? 72 : 100
            Layout.preferredHeight: layout.compact ? 72 : 100
            radius: width / 2
            color: Style.successColor
            opacity: 0.15

            Text {
                anchors.centerIn: parent
                text: "\u2713"
                font.pixelSize: layout.compact ? 36 : 48
                color: Style.successColor
            }
        }

        Text {
            objectName: "title"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("操作完成！")
            font.pixelSize: Style.fontSizeTitle
            font.bold: true
            color: Style.textPrimary
        }

        Text {
            objectName: "message"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 400
            text: doneStep.esp32Task ? qsTr("ESP32 固件已成功烧录。\n请重启您的机器人以应用新固件。")
                                     : qsTr("系统镜像已成功烧录到存储设备。\n您现在可以安全地移除 SD 卡并插入设备中。")
            textFormat: Text.PlainText
            font.pixelSize: Style.fontSizeBody
            color: Style.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Item {
            visible: !layout.compact
            Layout.preferredHeight: 24
        }

        TavixPanel {
            objectName: "summaryCard"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 400
            Layout.preferredHeight: summary.implicitHeight + 24
            color: Style.surfaceColor

            ColumnLayout {
                id: summary
                anchors.fill: parent
                anchors.margins: 12
                spacing: 4

                Text {
                    objectName: "deviceLine"
                    Layout.fillWidth: true
                    text: qsTr("设备: ") + wizardContainer.selectedDeviceName
                    textFormat: Text.PlainText
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "contentLine"
                    Layout.fillWidth: true
                    text: wizardContainer.selectedTask === "flash_image"
                          ? qsTr("镜像: ") + ((wizardContainer.selectedImage || {}).name || "")
                          : qsTr("固件: ") + ((wizardContainer.selectedFirmware || {}).name || "")
                    textFormat: Text.PlainText
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "targetLine"
                    Layout.fillWidth: true
                    visible: wizardContainer.selectedDriveName !== ""
                    text: qsTr("目标: ") + wizardContainer.selectedDriveName
                    textFormat: Text.PlainText
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                    elide: Text.ElideRight
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            Item {
                Layout.fillWidth: true
            }
            TavixButton {
                objectName: "homeButton"
                text: qsTr("返回首页")
                buttonColor: Style.actionColor
                onClicked: wizardContainer.goToStart()
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }
}
