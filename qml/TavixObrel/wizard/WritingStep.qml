import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel
import "ExternalContent.js" as ExternalContent

// Fetches the signed download link of the chosen image, hands source,
// destination and first-boot settings to the writer, starts the write and
// then shows what the writer reports. Only the first answer while waiting is
// taken, so one visit starts at most one write.
Item {
    id: writingStep

    property bool waitingForSignedUrl: false
    // Set once the container has taken the page off its stack (Home, or back
    // after a link failure): the page may outlive that a little, and must
    // not start a write or move the wizard meanwhile.
    property bool removed: false

    StackView.onRemoved: {
        removed = true
        waitingForSignedUrl = false
    }

    readonly property var image: wizardContainer.selectedImage || ({})
    readonly property string writerState: imageWriter.state

    // Kilobytes per second as the blocks show them; nothing for no speed.
    function speedText(kilobytesPerSecond) {
        if (kilobytesPerSecond > 1024)
            return "  " + (Math.round(kilobytesPerSecond / 1024 * 10) / 10).toFixed(1) + " MB/s"
        if (kilobytesPerSecond > 0)
            return "  " + Math.round(kilobytesPerSecond) + " KB/s"
        return ""
    }

    function percentText(fraction) {
        return Math.round(fraction * 100) + "%"
    }

    function startWrite(signedUrl, downloadSize, extractSize, sha256) {
        imageWriter.setSrc(signedUrl, downloadSize, extractSize, sha256)
        imageWriter.setDst(wizardContainer.selectedDrive, wizardContainer.selectedDriveSize)
        const settings = wizardContainer.customizationSettings
        if (settings && Object.keys(settings).length > 0)
            imageWriter.setCustomization(settings)
        imageWriter.startWrite()
    }

    Component.onCompleted: {
        waitingForSignedUrl = true
        const imageId = image.imageId
        apiClient.fetchSignedImageUrl(imageId === undefined || imageId === null ? "" : String(imageId))
    }

    Connections {
        target: apiClient
        enabled: !writingStep.removed

        // The answer names its image, but the first one while waiting is the
        // one asked for: the page asks once.
        function onSignedImageUrlReady(imageId, signedUrl, downloadSize, extractSize, sha256) {
            if (!writingStep.waitingForSignedUrl)
                return
            writingStep.waitingForSignedUrl = false
            writingStep.startWrite(signedUrl, downloadSize, extractSize, sha256)
        }

        // The signal names no request: any failure while waiting is taken as ours.
        function onRequestFailed(error) {
            if (!writingStep.waitingForSignedUrl)
                return
            writingStep.waitingForSignedUrl = false
            signedUrlErrorDialog.errorText = error
            signedUrlErrorDialog.open()
        }
    }

    Connections {
        target: imageWriter
        enabled: !writingStep.removed

        function onWriteSucceeded() {
            wizardContainer.goNext()
        }
    }

    component ProgressBlock: ColumnLayout {
        id: block

        property string label
        property string speed
        property real fraction
        property color percentColor: Style.primaryColor
        property alias barColor: bar.barColor

        Layout.fillWidth: true
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            Text {
                objectName: "label"
                text: block.label
                font.pixelSize: Style.fontSizeCaption
                color: Style.textSecondary
            }
            Text {
                objectName: "speed"
                visible: text !== ""
                text: block.speed
                font.pixelSize: Style.fontSizeCaption
                color: Style.textSecondary
            }
            Item {
                Layout.fillWidth: true
            }
            Text {
                objectName: "percent"
                text: writingStep.percentText(block.fraction)
                font.pixelSize: Style.fontSizeCaption
                font.bold: true
                color: block.percentColor
            }
        }

        TavixProgressBar {
            id: bar
            objectName: "bar"
            Layout.fillWidth: true
            value: block.fraction
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Style.sideMargin
        spacing: 24

        Item {
            Layout.fillHeight: true
        }

        Rectangle {
            objectName: "statusCircle"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80
            radius: 40
            color: Style.primaryColor
            opacity: 0.15

            BusyIndicator {
                objectName: "busyIndicator"
                anchors.centerIn: parent
                visible: imageWriter.busy || writingStep.waitingForSignedUrl
                running: visible
            }
            Text {
                objectName: "checkMark"
                anchors.centerIn: parent
                visible: writingStep.writerState === "succeeded"
                text: "\u2713"
                font.pixelSize: 36
                color: Style.successColor
            }
            Text {
                objectName: "cross"
                anchors.centerIn: parent
                visible: writingStep.writerState === "failed"
                text: "\u2717"
                font.pixelSize: 36
                color: Style.errorColor
            }
        }

        Text {
            objectName: "statusLine"
            Layout.fillWidth: true
            // The cache text has no catalogue entry: it shows as written in every language.
            text: writingStep.waitingForSignedUrl ? qsTr("正在准备下载链接...")
                                                  : (imageWriter.readingFromCache ? "正在从缓存读取..."
                                                                                  : ExternalContent.lineBreaksOnly(imageWriter.statusText))
            textFormat: Text.RichText
            font.pixelSize: Style.fontSizeSubtitle
            font.bold: true
            color: Style.textPrimary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        Text {
            objectName: "summary"
            Layout.fillWidth: true
            text: qsTr("%1 -> %2").arg(writingStep.image.name || "").arg(wizardContainer.selectedDriveName)
            textFormat: Text.PlainText
            font.pixelSize: Style.fontSizeCaption
            color: Style.textSecondary
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }

        ProgressBlock {
            objectName: "downloadBlock"
            visible: !imageWriter.readingFromCache
                     && (writingStep.writerState === "downloading" || imageWriter.downloadProgress > 0)
            label: qsTr("下载进度")
            speed: writingStep.speedText(imageWriter.downloadSpeed)
            fraction: imageWriter.downloadProgress
        }

        ProgressBlock {
            objectName: "cacheBlock"
            visible: imageWriter.readingFromCache && imageWriter.downloadProgress > 0
            label: "读取缓存" // no catalogue entry
            fraction: imageWriter.downloadProgress
        }

        ProgressBlock {
            objectName: "writeBlock"
            visible: writingStep.writerState === "writing" || imageWriter.writeProgress > 0
            label: qsTr("写入进度")
            speed: writingStep.speedText(imageWriter.writeSpeed)
            fraction: imageWriter.writeProgress
            barColor: Style.accentColor
        }

        ProgressBlock {
            objectName: "verifyBlock"
            visible: writingStep.writerState === "verifying" || imageWriter.verifyProgress > 0
            label: qsTr("验证进度")
            fraction: imageWriter.verifyProgress
            percentColor: Style.successColor
            barColor: Style.successColor
        }

        Item {
            Layout.fillHeight: true
        }

        TavixButton {
            objectName: "cancelButton"
            Layout.alignment: Qt.AlignHCenter
            visible: imageWriter.busy
            text: qsTr("取消")
            buttonColor: Style.errorColor
            onClicked: imageWriter.cancelWrite()
        }

        TavixButton {
            objectName: "homeButton"
            Layout.alignment: Qt.AlignHCenter
            visible: writingStep.writerState === "cancelled" || writingStep.writerState === "failed"
            text: "返回首页" // no catalogue entry
            buttonColor: Style.primaryColor
            onClicked: wizardContainer.goToStart()
        }
    }

    Dialog {
        id: signedUrlErrorDialog
        objectName: "signedUrlErrorDialog"

        property string errorText: ""

        title: qsTr("错误")
        modal: true
        anchors.centerIn: parent
        width: 380
        standardButtons: Dialog.Ok

        // OK, Escape and a press outside all lead back to the settings page.
        onClosed: wizardContainer.goBack()

        Text {
            objectName: "errorText"
            width: signedUrlErrorDialog.availableWidth
            text: qsTr("获取下载链接失败：") + signedUrlErrorDialog.errorText
            textFormat: Text.PlainText
            font.pixelSize: Style.fontSizeBody
            color: Style.textPrimary
            wrapMode: Text.WordWrap
        }
    }
}
