import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// The ESP32 firmware of the chosen model, over a USB serial line or over the
// air to an IP address. Starting only writes a log line: nothing is flashed
// and the page does not move on.
Item {
    id: esp32Step

    property string flashMode: "serial"
    property string otaIpAddress: ""

    readonly property var firmware: wizardContainer.selectedFirmware || ({})
    readonly property bool hasFirmware: firmware.firmwareId !== undefined
    readonly property bool canStart: hasFirmware && (flashMode !== "ota" || otaIpAddress.length > 0)

    function selectRow(index) {
        wizardContainer.selectedFirmware = firmwareListModel.get(index)
    }

    function start() {
        console.debug("Start ESP32 flash:", flashMode, firmware.firmwareId)
    }

    PageLayout {
        id: layout

        StepHeader {
            compact: layout.compact
            title: qsTr("ESP32 固件升级")
            subtitle: qsTr("升级 %1 的 ESP32 运动控制固件").arg(wizardContainer.selectedDeviceName)
        }

        RowLayout {
            spacing: 16

            TavixButton {
                objectName: "serialButton"
                text: qsTr("USB 串口")
                outline: esp32Step.flashMode !== "serial"
                buttonColor: esp32Step.flashMode === "serial" ? Style.primaryColor : Style.textSecondary
                onClicked: esp32Step.flashMode = "serial"
            }
            TavixButton {
                objectName: "otaButton"
                text: qsTr("OTA 无线")
                outline: esp32Step.flashMode !== "ota"
                buttonColor: esp32Step.flashMode === "ota" ? Style.primaryColor : Style.textSecondary
                onClicked: esp32Step.flashMode = "ota"
            }
        }

        BusyIndicator {
            objectName: "busyIndicator"
            Layout.alignment: Qt.AlignHCenter
            visible: apiClient.loading
            running: apiClient.loading
        }

        TavixList {
            id: firmwareList
            objectName: "firmwareList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Cards of the other mode take no room, so the spacing is the cards' own.
            spacing: 0
            model: firmwareListModel

            delegate: Item {
                id: row

                required property int index
                required property string firmwareType
                required property string firmwareId
                required property string name
                required property string description
                required property string version
                required property bool isLatest

                readonly property bool shown: firmwareType === esp32Step.flashMode

                function activate() {
                    ListView.view.currentIndex = index
                    esp32Step.selectRow(index)
                }

                width: ListView.view.width
                height: shown ? 70 + 8 : 0
                visible: shown

                TavixCard {
                    objectName: "firmwareCard"
                    width: parent.width
                    height: 70
                    property int pressToken: -1

                    selected: esp32Step.hasFirmware && row.firmwareId === esp32Step.firmware.firmwareId
                    keyboardFocus: row.ListView.isCurrentItem && row.ListView.view.keyboardFocus
                    onPressedChanged: {
                        if (pressed)
                            pressToken = firmwareList.pressToken()
                    }
                    onClicked: {
                        if (firmwareList.isClickOf(pressToken))
                            row.activate()
                    }

                    contentItem: [
                        RowLayout {
                            anchors.fill: parent
                            spacing: 12

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2

                                Text {
                                    objectName: "firmwareName"
                                    Layout.fillWidth: true
                                    text: row.name
                                    textFormat: Text.PlainText
                                    font.pixelSize: Style.fontSizeBody
                                    font.bold: true
                                    color: Style.textPrimary
                                    elide: Text.ElideRight
                                }
                                Text {
                                    objectName: "firmwareDescription"
                                    Layout.fillWidth: true
                                    text: row.description
                                    textFormat: Text.PlainText
                                    font.pixelSize: Style.fontSizeCaption
                                    color: Style.textSecondary
                                    elide: Text.ElideRight
                                }
                            }

                            Text {
                                text: "v" + row.version
                                textFormat: Text.PlainText
                                font.pixelSize: Style.fontSizeCaption
                                font.bold: true
                                color: Style.primaryColor
                            }

                            Badge {
                                objectName: "latestBadge"
                                visible: row.isLatest
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 18
                                radius: 9
                                color: Style.successColor
                                text: qsTr("最新")
                                fontSize: 9
                                bold: true
                            }
                        }
                    ]
                }
            }
        }

        RowLayout {
            objectName: "addressRow"
            Layout.fillWidth: true
            visible: esp32Step.flashMode === "ota"
            spacing: 12

            Text {
                text: qsTr("设备 IP:")
                font.pixelSize: Style.fontSizeBody
                color: Style.textPrimary
            }
            TavixTextField {
                objectName: "addressField"
                Layout.fillWidth: true
                placeholderText: "192.168.1.xxx"
                text: esp32Step.otaIpAddress
                onTextChanged: esp32Step.otaIpAddress = text
            }
        }

        NavigationRow {
            backText: qsTr("上一步")
            nextText: qsTr("开始升级")
            nextName: "startButton"
            nextEnabled: esp32Step.canStart
            onBack: wizardContainer.goBack()
            onNext: esp32Step.start()
        }
    }
}
