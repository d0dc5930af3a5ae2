import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TavixObrel
import "ExternalContent.js" as ExternalContent

// Fetches the signed download link of the chosen image, hands source,
// destination and first-boot settings to the writer, starts the write and
// then shows what the writer reports. Only the first answer while waiting is
// taken, so one visit starts at most one write.
//
// The writer keeps an earlier write's state, counters and speeds until it
// announces new ones, so the page shows the writer only once it has accepted
// this page's start (its state changed), and each counter and speed only once
// this write has announced it. A start that the writer refuses shows its
// reason; every end of the write offers Back and Home.
Item {
    id: writingStep

    property bool waitingForSignedUrl: false
    // Set once the container has taken the page off its stack (Home, or back
    // after a link failure): the page may outlive that a little, and must
    // not start a write or move the wizard meanwhile.
    property bool removed: false

    // This page has asked the writer to start.
    property bool startRequested: false
    // The writer took the start: its state and signals are this write's.
    property bool ownWrite: false
    // The writer refused the start, for this reason.
    property bool refused: false
    property string refusalText: ""
    // Which of the writer's values this write has announced.
    property bool downloadSeen: false
    property bool writeSeen: false
    property bool verifySeen: false
    property bool downloadSpeedSeen: false
    property bool writeSpeedSeen: false
    // Writing ended when verification or a later step began, however the
    // write counter last stood (it stops short of the end while the first
    // block is held back).
    property bool writingDone: false

    StackView.onRemoved: {
        removed = true
        waitingForSignedUrl = false
    }

    readonly property var image: wizardContainer.selectedImage || ({})
    readonly property string writerState: ownWrite ? imageWriter.state : ""
    readonly property bool writerBusy: ownWrite && imageWriter.busy
    readonly property bool fromCache: ownWrite && imageWriter.readingFromCache
    readonly property bool ended: refused || writerState === "failed" || writerState === "cancelled"

    readonly property real downloadFraction: downloadSeen ? imageWriter.downloadProgress : 0
    readonly property real writeFraction: writingDone ? 1 : (writeSeen ? imageWriter.writeProgress : 0)
    readonly property real verifyFraction: verifySeen ? imageWriter.verifyProgress : 0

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
        imageWriter.setDst(wizardContainer.selectedDrive, wizardContainer.selectedDriveSize,
                           wizardContainer.selectedDriveId)
        const settings = wizardContainer.customizationSettings
        if (settings && Object.keys(settings).length > 0)
            imageWriter.setCustomization(settings)
        startRequested = true
        imageWriter.startWrite()
    }

    function statusText() {
        if (waitingForSignedUrl)
            return qsTr("正在准备下载链接...")
        if (refused)
            return ExternalContent.lineBreaksOnly(refusalText)
        if (!ownWrite)
            return ""
        if (fromCache && imageWriter.busy)
            return qsTr("正在从缓存读取...")
        return ExternalContent.lineBreaksOnly(imageWriter.statusText)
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
        enabled: !writingStep.removed && writingStep.startRequested && !writingStep.refused

        // A refused start leaves the writer's state as it was and reports why.
        function onWriteFailed(errorMessage) {
            if (writingStep.ownWrite)
                return
            writingStep.refusalText = errorMessage
            writingStep.refused = true
        }
        function onStateChanged() {
            writingStep.ownWrite = true
            const state = imageWriter.state
            if (state === "verifying" || state === "finalizing" || state === "customizing" || state === "succeeded")
                writingStep.writingDone = true
        }
        function onDownloadProgressChanged() {
            writingStep.downloadSeen = writingStep.ownWrite
        }
        function onWriteProgressChanged() {
            writingStep.writeSeen = writingStep.ownWrite
        }
        function onVerifyProgressChanged() {
            writingStep.verifySeen = writingStep.ownWrite
        }
        function onDownloadSpeedChanged() {
            writingStep.downloadSpeedSeen = writingStep.ownWrite
        }
        function onWriteSpeedChanged() {
            writingStep.writeSpeedSeen = writingStep.ownWrite
        }
        function onWriteSucceeded() {
            if (writingStep.ownWrite)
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

    PageLayout {
        id: layout

        normalSpacing: 24

        // The circle, the texts and the blocks, centred in the room above the
        // buttons; a long message scrolls there instead of pushing them out.
        Flickable {
            id: statusArea
            objectName: "statusArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: group.implicitHeight
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: group
                width: statusArea.width
                y: Math.max(0, (statusArea.height - implicitHeight) / 2)
                spacing: layout.spacing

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
                        visible: writingStep.waitingForSignedUrl || writingStep.writerBusy
                                 || (writingStep.startRequested && !writingStep.ownWrite && !writingStep.refused)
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
                        visible: writingStep.writerState === "failed" || writingStep.refused
                        text: "\u2717"
                        font.pixelSize: 36
                        color: Style.errorColor
                    }
                }

                Text {
                    objectName: "statusLine"
                    Layout.fillWidth: true
                    text: writingStep.statusText()
                    textFormat: Text.RichText
                    font.pixelSize: Style.fontSizeSubtitle
                    font.bold: true
                    color: Style.textPrimary
                    horizontalAlignment: Text.AlignHCenter
                    // A hash or a path in a message breaks anywhere rather than
                    // running past the edge.
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }

                Text {
                    objectName: "summary"
                    Layout.fillWidth: true
                    text: qsTr("%1 -> %2").arg(writingStep.image.name || "").arg(wizardContainer.selectedDriveName)
                    textFormat: Text.PlainText
                    font.pixelSize: Style.fontSizeCaption
                    color: Style.textSecondary
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                }

                ProgressBlock {
                    objectName: "downloadBlock"
                    visible: writingStep.ownWrite && !writingStep.fromCache
                             && (writingStep.writerState === "downloading" || writingStep.downloadFraction > 0)
                    label: qsTr("下载进度")
                    speed: writingStep.downloadSpeedSeen ? writingStep.speedText(imageWriter.downloadSpeed) : ""
                    fraction: writingStep.downloadFraction
                }

                ProgressBlock {
                    objectName: "cacheBlock"
                    visible: writingStep.fromCache && writingStep.downloadFraction > 0
                    label: qsTr("读取缓存")
                    fraction: writingStep.downloadFraction
                }

                ProgressBlock {
                    objectName: "writeBlock"
                    visible: writingStep.writerState === "writing" || writingStep.writeFraction > 0
                    label: qsTr("写入进度")
                    speed: writingStep.writeSpeedSeen && !writingStep.writingDone
                           ? writingStep.speedText(imageWriter.writeSpeed) : ""
                    fraction: writingStep.writeFraction
                    barColor: Style.accentColor
                }

                ProgressBlock {
                    objectName: "verifyBlock"
                    visible: writingStep.writerState === "verifying" || writingStep.verifyFraction > 0
                    label: qsTr("验证进度")
                    fraction: writingStep.verifyFraction
                    percentColor: Style.successColor
                    barColor: Style.successColor
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            Item {
                Layout.fillWidth: true
            }

            // After a refused start, a failure or a cancel: back to the settings
            // as they were left, to try again with the same disk, or further
            // back for another image.
            TavixButton {
                objectName: "backButton"
                visible: writingStep.ended
                text: qsTr("上一步")
                outline: true
                onClicked: wizardContainer.goBack()
            }

            TavixButton {
                objectName: "cancelButton"
                visible: writingStep.writerBusy
                text: qsTr("取消")
                buttonColor: Style.errorColor
                onClicked: imageWriter.cancelWrite()
            }

            TavixButton {
                objectName: "homeButton"
                visible: writingStep.ended
                text: qsTr("返回首页")
                buttonColor: Style.primaryColor
                onClicked: wizardContainer.goToStart()
            }

            Item {
                Layout.fillWidth: true
            }
        }
    }

    Dialog {
        id: signedUrlErrorDialog
        objectName: "signedUrlErrorDialog"

        property string errorText: ""

        title: qsTr("错误")
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.min(380, writingStep.width - 2 * Style.sideMargin)
        standardButtons: Dialog.Ok
        footer: TavixDialogButtons {}
        onOpened: standardButton(Dialog.Ok).forceActiveFocus(Qt.OtherFocusReason)

        // OK, Escape and a press outside all lead back to the settings page.
        onClosed: wizardContainer.goBack()

        Text {
            objectName: "errorText"
            width: signedUrlErrorDialog.availableWidth
            text: qsTr("获取下载链接失败：") + signedUrlErrorDialog.errorText
            textFormat: Text.PlainText
            font.pixelSize: Style.fontSizeBody
            color: Style.textPrimary
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        }
    }
}
