import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel
import "ExternalContent.js" as ExternalContent

// The first page: the robot models of the catalogue, the details of the one
// clicked last, and Next, which picks the rest of the wizard by whether the
// model carries an ESP32. Everything shown comes from the catalogue server,
// so it is shown as plain text; only the documentation line is a link.
Item {
    id: deviceStep

    // The row clicked last, as deviceListModel.get() gives it.
    property var selectedDevice: null

    function categoryLabel(category) {
        switch (category) {
        case "robot_dog": return qsTr("机器狗")
        case "robot_arm": return qsTr("机械臂")
        case "wheeled": return qsTr("轮式机器人")
        }
        return qsTr("其他设备")
    }

    // The first character as the user sees it (a pair of UTF-16 units for
    // characters outside the Basic Multilingual Plane).
    function firstCharacter(text) {
        return text ? String.fromCodePoint(text.codePointAt(0)) : ""
    }

    // Another model's images or firmware, and the choice among them, must not
    // carry over to this one: its own list comes when Next asks for it.
    function forgetModelChoices() {
        imageListModel.clear()
        firmwareListModel.clear()
        wizardContainer.selectedImage = {}
        wizardContainer.selectedFirmware = {}
    }

    function selectRow(index) {
        const item = deviceListModel.get(index)
        if (item.deviceId !== wizardContainer.selectedDeviceId)
            forgetModelChoices()
        wizardContainer.selectedDeviceId = item.deviceId
        wizardContainer.selectedDeviceName = item.name
        selectedDevice = item
    }

    function next() {
        const isEsp32 = selectedDevice ? !!selectedDevice.hasEsp32 : false
        wizardContainer.buildSteps(isEsp32)
        if (isEsp32)
            apiClient.fetchFirmware(wizardContainer.selectedDeviceId)
        else
            apiClient.fetchImages(wizardContainer.selectedDeviceId)
        wizardContainer.goNext()
    }

    // Keeps the control that the keyboard moved to in the detail area in view.
    function showInDetails(item) {
        const top = item.mapToItem(detailColumn, 0, 0).y
        details.contentY = Math.max(0, Math.min(top, details.contentHeight - details.height,
                                                Math.max(details.contentY, top + item.height - details.height)))
    }

    PageLayout {
        id: layout

        StepHeader {
            compact: layout.compact
            title: qsTr("选择设备")
            subtitle: qsTr("请选择您的Tavix机器人型号")
        }

        BusyIndicator {
            objectName: "busyIndicator"
            Layout.alignment: Qt.AlignHCenter
            visible: apiClient.loading
            running: apiClient.loading
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 16

            TavixPanel {
                Layout.preferredWidth: 240
                Layout.fillHeight: true

                TavixList {
                    id: deviceList
                    objectName: "deviceList"
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    clip: true
                    model: deviceListModel

                    delegate: Rectangle {
                        id: row

                        required property int index
                        required property string deviceId
                        required property string name
                        required property string iconUrl

                        readonly property bool selected: deviceId === wizardContainer.selectedDeviceId
                        property int pressToken: -1

                        function activate() {
                            ListView.view.currentIndex = index
                            deviceStep.selectRow(index)
                        }

                        width: ListView.view.width
                        height: 56
                        radius: 8
                        color: selected ? Style.cardSelectedColor
                                        : (rowArea.containsMouse ? Style.cardHoverColor : "transparent")
                        border.width: selected ? 2 : 0
                        border.color: selected ? Style.primaryColor : "transparent"

                        Behavior on color {
                            ColorAnimation { duration: Style.animDuration }
                        }

                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 10

                            Item {
                                Layout.preferredWidth: 40
                                Layout.preferredHeight: 40

                                Image {
                                    objectName: "icon"
                                    anchors.fill: parent
                                    visible: row.iconUrl !== ""
                                    source: row.iconUrl
                                    sourceSize.width: 80
                                    sourceSize.height: 80
                                    fillMode: Image.PreserveAspectFit
                                    asynchronous: true
                                }

                                Rectangle {
                                    objectName: "letterIcon"
                                    anchors.fill: parent
                                    visible: row.iconUrl === ""
                                    radius: 8
                                    color: Style.primaryColor
                                    opacity: 0.15

                                    Text {
                                        objectName: "letter"
                                        anchors.centerIn: parent
                                        text: deviceStep.firstCharacter(row.name)
                                        textFormat: Text.PlainText
                                        font.pixelSize: 16
                                        font.bold: true
                                        color: Style.primaryColor
                                    }
                                }
                            }

                            Text {
                                objectName: "rowName"
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                font.pixelSize: Style.fontSizeBody
                                font.bold: true
                                color: Style.textPrimary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                        }

                        FocusFrame {
                            objectName: "focusFrame"
                            inset: -1
                            visible: row.ListView.isCurrentItem && row.ListView.view.keyboardFocus
                        }

                        MouseArea {
                            id: rowArea
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onPressed: row.pressToken = deviceList.pressToken()
                            onClicked: {
                                if (deviceList.isClickOf(row.pressToken))
                                    row.activate()
                            }
                        }
                    }
                }
            }

            TavixPanel {
                Layout.fillWidth: true
                Layout.fillHeight: true

                Text {
                    objectName: "placeholder"
                    anchors.centerIn: parent
                    visible: deviceStep.selectedDevice === null
                    text: qsTr("← 请选择一个设备查看详情")
                    font.pixelSize: Style.fontSizeBody
                    color: Style.textSecondary
                }

                Flickable {
                    id: details
                    objectName: "details"
                    anchors.fill: parent
                    anchors.margins: 20
                    visible: deviceStep.selectedDevice !== null
                    clip: true
                    contentWidth: width
                    contentHeight: detailColumn.height
                    flickableDirection: Flickable.VerticalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    readonly property var device: deviceStep.selectedDevice || ({})
                    readonly property var pictures: device.images ? Array.from(device.images) : []
                    readonly property string docUrl: device.docUrl ? String(device.docUrl) : ""

                    Column {
                        id: detailColumn
                        width: details.width
                        spacing: 16

                        Row {
                            spacing: 12

                            Text {
                                objectName: "detailName"
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, detailColumn.width - (esp32Badge.visible ? 72 : 0))
                                text: details.device.name || ""
                                textFormat: Text.PlainText
                                font.pixelSize: 22
                                font.bold: true
                                color: Style.textPrimary
                                wrapMode: Text.Wrap
                            }

                            Badge {
                                id: esp32Badge
                                objectName: "esp32Badge"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: details.device.hasEsp32 === true
                                width: 60
                                height: 24
                                radius: 12
                                color: Style.accentColor
                                opacity: 0.2
                                text: "ESP32"
                                bold: true
                                textColor: Style.accentColor
                            }
                        }

                        Text {
                            objectName: "category"
                            text: deviceStep.selectedDevice ? deviceStep.categoryLabel(details.device.category) : ""
                            font.pixelSize: Style.fontSizeCaption
                            color: Style.textSecondary
                        }

                        Rectangle {
                            width: detailColumn.width
                            height: 1
                            color: Style.borderColor
                        }

                        Text {
                            objectName: "description"
                            width: detailColumn.width
                            text: details.device.description || ""
                            textFormat: Text.PlainText
                            font.pixelSize: Style.fontSizeBody
                            color: Style.textPrimary
                            wrapMode: Text.WordWrap
                            lineHeightMode: Text.ProportionalHeight
                            lineHeight: 1.4
                        }

                        Flow {
                            objectName: "pictures"
                            width: detailColumn.width
                            spacing: 8
                            visible: details.pictures.length > 0

                            Repeater {
                                model: details.pictures

                                Item {
                                    required property var modelData
                                    width: 180
                                    height: 120

                                    Image {
                                        anchors.fill: parent
                                        source: parent.modelData
                                        sourceSize.width: 360
                                        sourceSize.height: 240
                                        fillMode: Image.PreserveAspectFit
                                        asynchronous: true
                                    }

                                    Rectangle {
                                        anchors.fill: parent
                                        color: "transparent"
                                        border.width: 1
                                        border.color: Style.borderColor
                                        radius: 8
                                    }
                                }
                            }
                        }

                        Text {
                            objectName: "docLink"
                            width: detailColumn.width
                            visible: details.docUrl !== ""
                            // The address goes into markup: escaped, so it stays one attribute.
                            text: qsTr("📄 <a href='%1'>查看产品文档</a>").arg(ExternalContent.escapeHtml(details.docUrl))
                            textFormat: Text.RichText
                            font.pixelSize: Style.fontSizeBody
                            wrapMode: Text.WordWrap
                            onLinkActivated: ExternalContent.openWebLink(details.docUrl)
                            // The keyboard reaches the link too: Tab stops on the line,
                            // Space or Return open it.
                            activeFocusOnTab: visible
                            onActiveFocusChanged: {
                                if (activeFocus)
                                    deviceStep.showInDetails(this)
                            }
                            Keys.onPressed: (event) => {
                                if (event.key === Qt.Key_Space || event.key === Qt.Key_Return
                                        || event.key === Qt.Key_Enter) {
                                    ExternalContent.openWebLink(details.docUrl)
                                    event.accepted = true
                                }
                            }

                            HoverHandler {
                                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                            }

                            FocusFrame {
                                objectName: "focusFrame"
                                visible: parent.activeFocus
                            }
                        }
                    }
                }
            }
        }

        Text {
            objectName: "errorLine"
            Layout.fillWidth: true
            visible: apiClient.errorMessage !== ""
            text: apiClient.errorMessage
            textFormat: Text.PlainText
            color: Style.errorColor
            font.pixelSize: Style.fontSizeCaption
            wrapMode: Text.WordWrap
        }

        NavigationRow {
            nextText: qsTr("下一步")
            nextEnabled: wizardContainer.selectedDeviceId !== ""
            onNext: deviceStep.next()

            // A catalogue that could not be reached at start-up is asked again
            // only when the user says so.
            TavixButton {
                objectName: "retryButton"
                visible: apiClient.errorMessage !== "" && deviceListModel.count === 0 && !apiClient.loading
                text: qsTr("重试")
                outline: true
                onClicked: apiClient.fetchDevices()
            }
        }
    }
}
