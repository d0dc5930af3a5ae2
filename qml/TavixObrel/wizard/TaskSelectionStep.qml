import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// Which part of the robot to update: the head by a system image, or (later)
// the body by ESP32 firmware, shown greyed out. No step list leads here.
Item {
    id: taskStep

    PageLayout {
        id: layout

        StepHeader {
            compact: layout.compact
            title: qsTr("选择更新部位")
            subtitle: qsTr("请选择要更新 %1 的哪个部分").arg(wizardContainer.selectedDeviceName)
        }

        TavixCard {
            id: headCard
            objectName: "headCard"
            Layout.fillWidth: true
            Layout.preferredHeight: 100
            selected: wizardContainer.selectedTask === "flash_image"
            activeFocusOnTab: true
            onClicked: wizardContainer.selectedTask = "flash_image"

            contentItem: [
                RowLayout {
                    anchors.fill: parent
                    spacing: 16

                    Rectangle {
                        Layout.preferredWidth: 56
                        Layout.preferredHeight: 56
                        radius: 28
                        color: Style.primaryColor
                        opacity: 0.15

                        Text {
                            anchors.centerIn: parent
                            text: "🧠"
                            font.pixelSize: 24
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        Text {
                            Layout.fillWidth: true
                            text: qsTr("头部（系统镜像）")
                            font.pixelSize: Style.fontSizeSubtitle
                            font.bold: true
                            color: Style.textPrimary
                            wrapMode: Text.WordWrap
                        }
                        Text {
                            Layout.fillWidth: true
                            text: qsTr("烧录Olvane操作系统镜像到 SD 卡或 eMMC")
                            font.pixelSize: Style.fontSizeCaption
                            color: Style.textSecondary
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            ]
        }

        // Not offered yet: no click area, no hover or selected look.
        TavixPanel {
            objectName: "bodyCard"
            Layout.fillWidth: true
            Layout.preferredHeight: 100
            opacity: 0.5

            RowLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 16

                Rectangle {
                    Layout.preferredWidth: 56
                    Layout.preferredHeight: 56
                    radius: 28
                    color: Style.accentColor
                    opacity: 0.15

                    Text {
                        anchors.centerIn: parent
                        text: "⚙"
                        font.pixelSize: 24
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    RowLayout {
                        spacing: 8

                        Text {
                            text: qsTr("身体（ESP32 固件）")
                            font.pixelSize: Style.fontSizeSubtitle
                            font.bold: true
                            color: Style.textSecondary
                        }

                        Badge {
                            objectName: "comingSoonBadge"
                            color: Style.accentColor
                            opacity: 0.8
                            text: qsTr("敬请期待")
                            fontSize: 11
                        }
                    }

                    Text {
                        Layout.fillWidth: true
                        text: qsTr("通过 USB 或 OTA 升级 ESP32 运动控制固件")
                        font.pixelSize: Style.fontSizeCaption
                        color: Style.textSecondary
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        NavigationRow {
            backText: qsTr("上一步")
            nextText: qsTr("下一步")
            nextEnabled: wizardContainer.selectedTask !== ""
            onBack: wizardContainer.goBack()
            onNext: wizardContainer.goNext()
        }
    }
}
