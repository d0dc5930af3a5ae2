import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtQuick.Layouts
import TavixObrel
import "qmlcomponents/KeyActivation.js" as KeyActivation

// The one application window: the top bar, the wizard below it, and the two
// dialogs that belong to no single page. Catalogue answers reach the list
// models here.
ApplicationWindow {
    id: window

    visible: true
    width: Style.windowWidth
    height: Style.windowHeight
    minimumWidth: 640
    minimumHeight: 480
    title: appName + " v" + appVersion
    color: Style.backgroundColor

    Rectangle {
        id: topBar
        objectName: "topBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: Style.headerHeight
        color: Style.primaryColor
        z: 10

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Style.sideMargin
            anchors.rightMargin: Style.sideMargin

            Text {
                Layout.alignment: Qt.AlignVCenter
                text: "Tavix Obrel"
                font.pixelSize: 18
                font.bold: true
                color: Style.textOnPrimary
            }

            Item {
                Layout.fillWidth: true
            }

            Image {
                objectName: "logo"
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredHeight: 22
                Layout.preferredWidth: implicitHeight > 0 ? 22 * implicitWidth / implicitHeight : 0
                source: "qrc:/icons/logo-full-white.png"
                sourceSize.height: 44
                fillMode: Image.PreserveAspectFit
                smooth: true
            }

            Text {
                Layout.alignment: Qt.AlignVCenter
                text: "v" + appVersion
                font.pixelSize: Style.fontSizeCaption
                color: Style.topBarCaptionColor
            }
        }
    }

    WizardContainer {
        id: wizardRoot
        objectName: "wizardRoot"
        anchors.top: topBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    Connections {
        target: apiClient

        function onDevicesReady(devices) {
            deviceListModel.loadFromJson(devices)
        }
        // A late answer for a model chosen before must not fill the list of the
        // one chosen now: its images would be offered, and written, for it.
        function onImagesReady(deviceId, images) {
            if (deviceId === wizardRoot.selectedDeviceId)
                imageListModel.loadFromJson(images)
        }
        function onFirmwareReady(deviceId, firmware) {
            if (deviceId === wizardRoot.selectedDeviceId)
                firmwareListModel.loadFromJson(firmware)
        }
        function onUpdateAvailable(info) {
            updateDialog.versionInfo = info
            updateDialog.open()
        }
    }

    Connections {
        target: imageWriter

        function onWriteFailed(errorMessage) {
            errorDialog.errorText = errorMessage
            errorDialog.open()
        }
    }

    // The message of a failed write, as the writer gives it: texts of the
    // server or of a library may sit inside it, so it is shown as plain text,
    // with the messages' "<br>" as line breaks; a long hash or path breaks
    // anywhere rather than running past the edge, and a long message scrolls.
    Dialog {
        id: errorDialog
        objectName: "errorDialog"

        property string errorText: ""

        title: qsTr("错误")
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 400
        standardButtons: Dialog.Ok
        footer: TavixDialogButtons {}
        onOpened: standardButton(Dialog.Ok).forceActiveFocus(Qt.OtherFocusReason)

        ScrollView {
            id: errorView
            implicitWidth: errorDialog.availableWidth
            implicitHeight: Math.min(errorLabel.implicitHeight, window.height - 200)
            contentWidth: availableWidth
            clip: true

            Label {
                id: errorLabel
                objectName: "errorLabel"
                width: errorView.availableWidth
                text: errorDialog.errorText.replace(/<br\s*\/?>/gi, "\n")
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
        }
    }

    Dialog {
        id: updateDialog
        objectName: "updateDialog"

        property var versionInfo: ({})
        // Only the JSON value true forces the update; "true" or 1 do not.
        readonly property bool forceUpdate: !!versionInfo && versionInfo.force_update === true
        readonly property string latestVersion: versionInfo && versionInfo.latest_version !== undefined
                                                && versionInfo.latest_version !== null
                                                ? String(versionInfo.latest_version) : ""
        readonly property string releaseNotes: versionInfo && versionInfo.release_notes
                                               ? String(versionInfo.release_notes) : ""

        // The download address of the version object for the given platform
        // name of the engine; a missing or empty value counts as absent.
        function downloadUrlFor(info, os) {
            if (!info)
                return ""
            let keys = ["download_url"]
            if (os === "osx")
                keys = ["download_url_macos", "download_url"]
            else if (os === "windows")
                keys = ["download_url_windows", "download_url"]
            else if (os === "linux")
                keys = ["download_url_linux", "download_url"]
            for (const key of keys) {
                const value = info[key]
                if (value !== undefined && value !== null && value !== "")
                    return String(value)
            }
            return ""
        }

        function platformDownloadUrl() {
            return downloadUrlFor(versionInfo, Qt.platform.os)
        }

        // The installer is run once downloaded and carries no checksum, so it
        // may only come over https; plain http is allowed on loopback alone.
        function isAllowedDownloadUrl(address) {
            let url
            try {
                url = new URL(address)
            } catch (e) {
                return false
            }
            if (url.protocol === "https:")
                return url.hostname !== ""
            if (url.protocol === "http:")
                return ["127.0.0.1", "localhost", "[::1]", "::1"].includes(url.hostname)
            return false
        }

        function startOrCancelDownload() {
            if (updateDownloader.downloading) {
                updateDownloader.cancel()
                close()
                return
            }
            if (skipCheckbox.checked && !forceUpdate)
                apiClient.skipVersion(latestVersion)
            const url = platformDownloadUrl()
            if (url === "")
                return
            if (!isAllowedDownloadUrl(url)) {
                console.warn("Update download refused, not an https address:", url)
                return
            }
            updateDownloader.download(url)
        }

        title: qsTr("发现新版本")
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: 460

        ColumnLayout {
            anchors.fill: parent
            spacing: 12

            Keys.onPressed: (event) => KeyActivation.pressFocused(Window.activeFocusItem, event)

            Label {
                objectName: "headline"
                Layout.fillWidth: true
                text: updateDialog.forceUpdate ? qsTr("当前版本必须更新") : qsTr("Tavix Obrel 有新版本可用！")
                font.bold: true
                font.pixelSize: 15
                color: updateDialog.forceUpdate ? Style.errorColor : Style.primaryColor
                wrapMode: Text.WordWrap
            }

            RowLayout {
                spacing: 8

                Label {
                    text: qsTr("当前版本：")
                    font.pixelSize: 13
                }
                Label {
                    text: "v" + appVersion
                    font.pixelSize: 13
                    color: Style.textSecondary
                }
                Label {
                    text: "→"
                    font.pixelSize: 13
                }
                Label {
                    objectName: "latestVersion"
                    text: "v" + updateDialog.latestVersion
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.bold: true
                    color: Style.primaryColor
                }
            }

            // Long notes scroll instead of pushing the buttons out of the window.
            ScrollView {
                id: notesView
                Layout.preferredWidth: 400
                Layout.preferredHeight: Math.min(releaseNotesLabel.implicitHeight, 220)
                contentWidth: availableWidth
                clip: true

                Label {
                    id: releaseNotesLabel
                    objectName: "releaseNotes"
                    width: notesView.availableWidth
                    text: updateDialog.releaseNotes !== "" ? updateDialog.releaseNotes : qsTr("暂无更新说明")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    color: Style.notesTextColor
                }
            }

            ProgressBar {
                objectName: "downloadProgress"
                Layout.fillWidth: true
                visible: updateDownloader.downloading
                value: updateDownloader.progress
            }

            Label {
                objectName: "statusLine"
                Layout.fillWidth: true
                visible: text !== "" && text !== qsTranslate("UpdateDownloader", "Ready")
                text: updateDownloader.statusText
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: Style.textSecondary
            }

            CheckBox {
                id: skipCheckbox
                objectName: "skipCheckbox"
                visible: !updateDialog.forceUpdate && !updateDownloader.downloading
                text: qsTr("不再提示此版本")
                font.pixelSize: 12
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8

                TavixDialogButton {
                    objectName: "remindLaterButton"
                    visible: !updateDialog.forceUpdate && !updateDownloader.downloading
                    flat: true
                    text: qsTr("稍后提醒")
                    onClicked: updateDialog.close()
                }

                TavixDialogButton {
                    objectName: "downloadButton"
                    visible: updateDownloader.downloading || updateDownloader.downloadedFilePath === ""
                    highlighted: true
                    text: updateDownloader.downloading ? qsTr("取消下载") : qsTr("立即下载")
                    onClicked: updateDialog.startOrCancelDownload()
                }

                TavixDialogButton {
                    objectName: "installButton"
                    visible: updateDownloader.downloadedFilePath !== "" && !updateDownloader.downloading
                    highlighted: true
                    text: qsTr("立即安装")
                    onClicked: {
                        updateDownloader.install()
                        updateDialog.close()
                    }
                }
            }
        }
    }
}
