import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel

// The images of the chosen robot model. Each load of the list chooses again:
// the first image marked latest, else the first one. Names and descriptions
// come from the catalogue server and are shown as plain text.
Item {
    id: imageStep

    function selectRow(index) {
        wizardContainer.selectedImage = imageListModel.get(index)
    }

    function selectAutomatically() {
        const count = imageListModel.count
        for (let i = 0; i < count; ++i) {
            const image = imageListModel.get(i)
            if (image.isLatest === true) {
                wizardContainer.selectedImage = image
                return
            }
        }
        if (count > 0)
            wizardContainer.selectedImage = imageListModel.get(0)
    }

    readonly property bool hasSelection: !!wizardContainer.selectedImage
                                         && wizardContainer.selectedImage.imageId !== undefined

    // Set once the container has taken the page off its stack; a list that
    // arrives before the page is gone must not choose for a wizard that has
    // started over.
    property bool removed: false

    StackView.onRemoved: removed = true

    Connections {
        target: imageListModel
        enabled: !imageStep.removed

        // Emitted after every load, also when the number of rows stays.
        function onCountChanged() {
            imageStep.selectAutomatically()
        }
    }

    PageLayout {
        id: layout

        StepHeader {
            compact: layout.compact
            title: qsTr("选择镜像")
            subtitle: qsTr("选择要烧录到 %1 的系统镜像").arg(wizardContainer.selectedDeviceName)
        }

        BusyIndicator {
            objectName: "busyIndicator"
            Layout.alignment: Qt.AlignHCenter
            visible: apiClient.loading
            running: apiClient.loading
        }

        TavixList {
            id: imageList
            objectName: "imageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            model: imageListModel

            delegate: TavixCard {
                id: card

                required property int index
                required property string imageId
                required property string name
                required property string version
                required property string description
                required property var downloadSize
                required property var extractSize
                required property bool isLatest

                property int pressToken: -1

                function activate() {
                    ListView.view.currentIndex = index
                    imageStep.selectRow(index)
                }

                width: ListView.view.width
                height: 90
                selected: imageStep.hasSelection && imageId === wizardContainer.selectedImage.imageId
                keyboardFocus: ListView.isCurrentItem && ListView.view.keyboardFocus
                onPressedChanged: {
                    if (pressed)
                        pressToken = imageList.pressToken()
                }
                onClicked: {
                    if (imageList.isClickOf(pressToken))
                        activate()
                }

                contentItem: [
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 4

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8

                            Text {
                                objectName: "imageName"
                                Layout.fillWidth: true
                                text: card.name
                                textFormat: Text.PlainText
                                font.pixelSize: Style.fontSizeSubtitle
                                font.bold: true
                                color: Style.textPrimary
                                elide: Text.ElideRight
                            }

                            Badge {
                                objectName: "latestBadge"
                                visible: card.isLatest
                                Layout.preferredWidth: 48
                                Layout.preferredHeight: 20
                                radius: 10
                                color: Style.successColor
                                text: qsTr("最新")
                                bold: true
                            }
                        }

                        Text {
                            objectName: "imageDescription"
                            Layout.fillWidth: true
                            text: card.description
                            textFormat: Text.PlainText
                            font.pixelSize: Style.fontSizeCaption
                            color: Style.textSecondary
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }

                        Row {
                            Text {
                                objectName: "imageVersion"
                                text: "v" + card.version
                                textFormat: Text.PlainText
                                font.pixelSize: Style.fontSizeCaption
                                font.bold: true
                                color: Style.primaryColor
                            }
                            Text {
                                objectName: "downloadSize"
                                text: " | " + qsTr("下载: ") + Style.formatSize(card.downloadSize)
                                font.pixelSize: Style.fontSizeCaption
                                color: Style.textSecondary
                            }
                            Text {
                                objectName: "extractSize"
                                text: " | " + qsTr("解压后: ") + Style.formatSize(card.extractSize)
                                font.pixelSize: Style.fontSizeCaption
                                color: Style.textSecondary
                            }
                        }
                    }
                ]
            }
        }

        NavigationRow {
            backText: qsTr("上一步")
            nextText: qsTr("下一步")
            nextEnabled: imageStep.hasSelection
            onBack: wizardContainer.goBack()
            onNext: wizardContainer.goNext()
        }
    }
}
