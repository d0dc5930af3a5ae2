import QtQuick
import QtQuick.Controls
import QtTest
import TavixObrel

TavixTestCase {
    id: testCase
    name: "UpdateDialog"

    property var window: null
    property var dialog: null

    readonly property string linuxUrl: "https://downloads.example.com/tavix/linux/TavixObrel-1.3.0.tar.xz"

    function initTest() {
        window = createMainWindow()
        dialog = child(window, "updateDialog")
    }

    function openDialog(info) {
        apiClient.updateAvailable(info)
        tryCompare(dialog, "opened", true)
    }

    function versionInfo(extra) {
        const info = { latest_version: "1.3.0", release_notes: "Faster writes", download_url_linux: linuxUrl }
        for (const key in extra)
            info[key] = extra[key]
        return info
    }

    function button(objectName) {
        return child(window, objectName)
    }

    // Force-update value forms × downloader states.
    function test_matrix_data() {
        const forms = [
            { form: "forced", extra: { force_update: true }, forced: true },
            { form: "string true", extra: { force_update: "true" }, forced: false },
            { form: "number 1", extra: { force_update: 1 }, forced: false },
            { form: "false", extra: { force_update: false }, forced: false },
            { form: "missing", extra: {}, forced: false },
        ]
        const states = [
            { state: "idle", downloading: false, path: false, status: "" },
            { state: "downloading", downloading: true, path: true, status: "Downloading... 42%" },
            { state: "complete", downloading: false, path: true, status: "Download complete" },
            { state: "failed", downloading: false, path: false, status: "Download failed: Connection refused" },
        ]
        const rows = []
        for (const f of forms) {
            for (const s of states) {
                rows.push({ tag: f.form + " / " + s.state, extra: f.extra, forced: f.forced, state: s.state,
                            downloading: s.downloading, path: s.path, status: s.status })
            }
        }
        return rows
    }

    function test_matrix(data) {
        openDialog(versionInfo(data.extra))
        updateDownloader.simulate(data.state)

        compare(dialog.forceUpdate, data.forced)
        const headline = child(window, "headline")
        compare(headline.text, data.forced ? "当前版本必须更新" : "Tavix Obrel 有新版本可用！")
        compare(headline.color, data.forced ? Style.errorColor : Style.primaryColor)
        compare(child(window, "latestVersion").text, "v1.3.0")

        compare(child(window, "skipCheckbox").visible, !data.forced && !data.downloading)
        compare(button("remindLaterButton").visible, !data.forced && !data.downloading)
        compare(button("downloadButton").visible, data.downloading || !data.path)
        compare(button("downloadButton").text, data.downloading ? "取消下载" : "立即下载")
        compare(button("installButton").visible, data.path && !data.downloading)

        const progress = child(window, "downloadProgress")
        compare(progress.visible, data.downloading)
        if (data.downloading)
            fuzzyCompare(progress.value, 0.42, 0.0001)

        const status = child(window, "statusLine")
        compare(status.visible, data.status !== "")
        if (data.status !== "")
            compare(status.text, data.status)
    }

    function test_englishTexts_data() {
        return [
            { tag: "offer", extra: {}, state: "idle", headline: "A new version of Tavix Obrel is available!",
              download: "Download Now", status: "" },
            { tag: "forced", extra: { force_update: true }, state: "idle", headline: "This version must be updated",
              download: "Download Now", status: "" },
            { tag: "downloading", extra: {}, state: "downloading",
              headline: "A new version of Tavix Obrel is available!", download: "Cancel Download",
              status: "Downloading... 42%" },
        ]
    }

    function test_englishTexts(data) {
        verify(testSupport.setLanguage("en_US"))
        openDialog(versionInfo(data.extra))
        updateDownloader.simulate(data.state)
        compare(dialog.title, "New Version Available")
        compare(child(window, "headline").text, data.headline)
        compare(button("downloadButton").text, data.download)
        compare(button("remindLaterButton").text, "Remind Later")
        compare(child(window, "skipCheckbox").text, "Don't show again for this version")
        compare(child(window, "statusLine").visible, data.status !== "")
        if (data.status !== "")
            compare(child(window, "statusLine").text, data.status)
    }

    // The button the keyboard is on is framed; the others are not.
    function test_focusedButtonIsFramed() {
        openDialog(versionInfo({}))
        const download = button("downloadButton")
        download.forceActiveFocus(Qt.TabFocusReason)
        verify(child(download, "focusFrame").visible)
        verify(!child(button("remindLaterButton"), "focusFrame").visible)
        button("remindLaterButton").forceActiveFocus(Qt.BacktabFocusReason)
        verify(!child(download, "focusFrame").visible)
        verify(child(button("remindLaterButton"), "focusFrame").visible)
    }

    function test_installInEnglish() {
        verify(testSupport.setLanguage("en_US"))
        openDialog(versionInfo({}))
        updateDownloader.simulate("complete")
        compare(button("installButton").text, "Install Now")
    }

    function test_chineseDownloadStatus() {
        verify(testSupport.setLanguage("zh_CN"))
        openDialog(versionInfo({}))
        updateDownloader.simulate("downloading")
        compare(child(window, "statusLine").text, "正在下载... 42%")
    }

    // The idle status of the downloader ("Ready", translated) is never shown.
    function test_statusHiddenBeforeTheFirstDownload_data() {
        return [
            { tag: "source language", locale: "" },
            { tag: "en_US", locale: "en_US" },
            { tag: "zh_CN", locale: "zh_CN" },
        ]
    }

    function test_statusHiddenBeforeTheFirstDownload(data) {
        compare(testSupport.setLanguage(data.locale), data.locale !== "")
        updateDownloader.simulate("idle")
        openDialog(versionInfo({}))
        verify(updateDownloader.statusText !== "")
        verify(!child(window, "statusLine").visible)
    }

    function test_downloadAddress_data() {
        return [
            { tag: "the Linux link first", info: { download_url_linux: linuxUrl, download_url: "https://example.com/any",
                                                   download_url_macos: "https://example.com/mac" },
              requested: [linuxUrl] },
            { tag: "the generic link", info: { download_url: "https://example.com/any" },
              requested: ["https://example.com/any"] },
            { tag: "an empty Linux link counts as absent", info: { download_url_linux: "", download_url: "https://example.com/any" },
              requested: ["https://example.com/any"] },
            { tag: "another platform's link only", info: { download_url_macos: "https://example.com/mac",
                                                          download_url_windows: "https://example.com/win" },
              requested: [] },
            { tag: "no link", info: {}, requested: [] },
            { tag: "https in capitals", info: { download_url: "HTTPS://example.com/a.tar.xz" },
              requested: ["HTTPS://example.com/a.tar.xz"] },
            { tag: "http on 127.0.0.1", info: { download_url: "http://127.0.0.1:8080/a.tar.xz" },
              requested: ["http://127.0.0.1:8080/a.tar.xz"] },
            { tag: "http on localhost", info: { download_url: "http://localhost:8080/a.tar.xz" },
              requested: ["http://localhost:8080/a.tar.xz"] },
            { tag: "http on ::1", info: { download_url: "http://[::1]:8080/a.tar.xz" },
              requested: ["http://[::1]:8080/a.tar.xz"] },
            { tag: "plain http", info: { download_url: "http://example.com/a.tar.xz" }, requested: [], refused: true },
            { tag: "http on a look-alike host", info: { download_url: "http://127.0.0.1.example.com/a.tar.xz" },
              requested: [], refused: true },
            { tag: "http with loopback as user name", info: { download_url: "http://127.0.0.1@example.com/a.tar.xz" },
              requested: [], refused: true },
            { tag: "ftp", info: { download_url: "ftp://example.com/a.tar.xz" }, requested: [], refused: true },
            { tag: "a local file", info: { download_url: "file:///tmp/a.tar.xz" }, requested: [], refused: true },
            { tag: "script", info: { download_url: "javascript:alert(1)" }, requested: [], refused: true },
            { tag: "not an address", info: { download_url: "downloads" }, requested: [], refused: true },
        ]
    }

    function test_downloadAddress(data) {
        const info = data.info
        info.latest_version = "1.3.0"
        openDialog(info)
        if (data.refused)
            ignoreWarning(new RegExp("^Update download refused"))
        mouseClick(button("downloadButton"))
        compare(updateDownloader.downloadRequests, data.requested)
        verify(dialog.opened, "the dialog stays open and shows the progress")
        compare(child(window, "downloadProgress").visible, data.requested.length > 0)
    }

    function test_downloadUrlFor_data() {
        const all = { download_url_macos: "m", download_url_windows: "w", download_url_linux: "l", download_url: "g" }
        const generic = { download_url: "g" }
        return [
            { tag: "osx", os: "osx", info: all, url: "m" },
            { tag: "windows", os: "windows", info: all, url: "w" },
            { tag: "linux", os: "linux", info: all, url: "l" },
            { tag: "other platform", os: "freebsd", info: all, url: "g" },
            { tag: "osx generic", os: "osx", info: generic, url: "g" },
            { tag: "windows generic", os: "windows", info: generic, url: "g" },
            { tag: "linux generic", os: "linux", info: generic, url: "g" },
            { tag: "nothing set", os: "linux", info: null, url: "" },
        ]
    }

    function test_downloadUrlFor(data) {
        compare(dialog.downloadUrlFor(data.info, data.os), data.url)
    }

    // Only the download button stores the skip choice, and never for a forced update.
    function test_skipChoice_data() {
        return [
            { tag: "ticked, download", ticked: true, forced: false, press: "downloadButton", skipped: ["1.3.0"] },
            { tag: "ticked, remind later", ticked: true, forced: false, press: "remindLaterButton", skipped: [] },
            { tag: "unticked, download", ticked: false, forced: false, press: "downloadButton", skipped: [] },
            { tag: "ticked earlier, now forced", ticked: true, forced: true, press: "downloadButton", skipped: [] },
        ]
    }

    function test_skipChoice(data) {
        openDialog(versionInfo({}))
        if (data.ticked)
            mouseClick(child(window, "skipCheckbox"))
        compare(child(window, "skipCheckbox").checked, data.ticked)
        if (data.forced) {
            dialog.close()
            tryCompare(dialog, "visible", false)
            openDialog(versionInfo({ force_update: true }))
        }
        mouseClick(button(data.press))
        compare(apiClient.skippedVersions, data.skipped)
        compare(updateDownloader.downloadRequests, data.press === "downloadButton" ? [linuxUrl] : [])
        if (data.press === "remindLaterButton")
            tryCompare(dialog, "visible", false)
    }

    // The keyboard alone: Tab moves through the dialog's controls, Return
    // ticks the check box and presses a button as Space does.
    function test_keyboard() {
        openDialog(versionInfo({}))
        window.requestActivate()
        tryVerify(() => window.active)
        const order = []
        for (let i = 0; i < 3; ++i) {
            testSupport.keyClick(window, Qt.Key_Tab)
            order.push(window.activeFocusItem.objectName)
        }
        compare(order, ["skipCheckbox", "remindLaterButton", "downloadButton"])
        testSupport.keyClick(window, Qt.Key_Backtab)
        testSupport.keyClick(window, Qt.Key_Backtab)
        testSupport.keyClick(window, Qt.Key_Return)
        verify(child(window, "skipCheckbox").checked)
        testSupport.keyClick(window, Qt.Key_Tab)
        testSupport.keyClick(window, Qt.Key_Tab)
        testSupport.keyClick(window, Qt.Key_Return)
        compare(apiClient.skippedVersions, ["1.3.0"])
        compare(updateDownloader.downloadRequests, [linuxUrl])
    }

    function test_skipCheckboxKeepsItsStateBetweenOpenings() {
        openDialog(versionInfo({}))
        mouseClick(child(window, "skipCheckbox"))
        dialog.close()
        tryCompare(dialog, "visible", false)
        openDialog(versionInfo({}))
        verify(child(window, "skipCheckbox").checked)
    }

    function test_cancelDuringADownload() {
        openDialog(versionInfo({}))
        mouseClick(button("downloadButton"))
        verify(updateDownloader.downloading)
        compare(button("downloadButton").text, "取消下载")
        mouseClick(button("downloadButton"))
        compare(updateDownloader.cancelCount, 1)
        tryCompare(dialog, "visible", false)
        compare(updateDownloader.downloadRequests, [linuxUrl])
    }

    function test_installAfterACompletedDownload() {
        openDialog(versionInfo({}))
        updateDownloader.simulate("complete")
        mouseClick(button("installButton"))
        compare(updateDownloader.installCount, 1)
        tryCompare(dialog, "visible", false)
    }

    function test_closingLeavesTheDownloadRunning() {
        openDialog(versionInfo({}))
        mouseClick(button("downloadButton"))
        window.requestActivate()
        tryVerify(() => window.active)
        testSupport.keyClick(window, Qt.Key_Escape)
        tryCompare(dialog, "visible", false)
        verify(updateDownloader.downloading)
        compare(updateDownloader.cancelCount, 0)

        dialog.open()
        tryCompare(dialog, "opened", true)
        verify(child(window, "downloadProgress").visible)
        compare(button("downloadButton").text, "取消下载")
    }

    // The style's closing stays, for a forced update too.
    function test_closing_data() {
        return [
            { tag: "escape", forced: false, escape: true },
            { tag: "escape, forced", forced: true, escape: true },
            { tag: "press outside", forced: false, escape: false },
            { tag: "press outside, forced", forced: true, escape: false },
        ]
    }

    function test_closing(data) {
        openDialog(versionInfo(data.forced ? { force_update: true } : {}))
        if (data.escape) {
            window.requestActivate()
            tryVerify(() => window.active)
            testSupport.keyClick(window, Qt.Key_Escape)
        } else {
            mouseClick(window.contentItem, 10, window.height - 10)
        }
        tryCompare(dialog, "visible", false)
        compare(updateDownloader.downloadRequests, [])
        compare(apiClient.skippedVersions, [])
    }

    function test_releaseNotesFallback_data() {
        return [
            { tag: "given", notes: "Faster writes", shown: "Faster writes" },
            { tag: "empty", notes: "", shown: "暂无更新说明" },
            { tag: "missing", notes: undefined, shown: "暂无更新说明" },
        ]
    }

    function test_releaseNotesFallback(data) {
        const info = versionInfo({})
        if (data.notes === undefined)
            delete info.release_notes
        else
            info.release_notes = data.notes
        openDialog(info)
        compare(child(window, "releaseNotes").text, data.shown)
    }

    // Text from the catalogue server is never read as markup: rich text could
    // load remote images and draw controls that are not there.
    function test_serverTextIsPlain_data() {
        const markup = "<img src='http://127.0.0.1:9/x.png'><b>1.3.0</b>"
        return [
            { tag: "release notes", label: "releaseNotes", info: { release_notes: markup }, status: "" },
            { tag: "version", label: "latestVersion", info: { latest_version: markup }, status: "" },
            { tag: "download status", label: "statusLine", info: {}, status: markup },
        ]
    }

    function test_serverTextIsPlain(data) {
        openDialog(versionInfo(data.info))
        if (data.status !== "")
            updateDownloader.simulate("failed", data.status)
        const label = child(window, data.label)
        compare(label.textFormat, Text.PlainText)
        verify(label.text.indexOf("<img src='http://127.0.0.1:9/x.png'>") !== -1)
        // Shown as markup, the tags would take no room of their own.
        verify(label.implicitWidth > 40 * 4, "the tags are drawn as text")
    }

    function test_longReleaseNotesKeepTheButtonsInTheWindow() {
        let notes = ""
        for (let i = 1; i <= 120; ++i)
            notes += "• Change number " + i + " in this release\n"
        openDialog(versionInfo({ release_notes: notes }))
        verify(dialog.height <= window.height, "dialog " + dialog.height + " in window " + window.height)
        const download = button("downloadButton")
        const bottom = download.mapToItem(window.contentItem, 0, download.height).y
        verify(bottom <= window.contentItem.height, "download button bottom " + bottom)
    }
}
