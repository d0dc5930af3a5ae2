pragma Singleton
import QtQuick

// The wizard's look in one place: every colour, size, font size and animation
// duration that the window, the pages and the shared components use.
QtObject {
    readonly property color primaryColor: "#2C2C2C"
    readonly property color accentColor: "#9E9E9E"
    readonly property color actionColor: "#1976D2"
    readonly property color successColor: "#43A047"
    readonly property color errorColor: "#E53935"
    readonly property color warningColor: "#FDD835"
    readonly property color backgroundColor: "#F5F5F5"
    readonly property color surfaceColor: "#FFFFFF"
    readonly property color cardColor: "#FFFFFF"
    readonly property color cardHoverColor: "#FAFAFA"
    readonly property color cardSelectedColor: "#EEEEEE"
    readonly property color textPrimary: "#212121"
    readonly property color textSecondary: "#757575"
    readonly property color textDisabled: "#BDBDBD"
    readonly property color textOnPrimary: "#FFFFFF"
    readonly property color borderColor: "#E0E0E0"
    readonly property color dividerColor: "#EEEEEE"
    // The erase notice and the system-disk badge, and the read-only badge.
    readonly property color noticeColor: "#FFF3E0"
    readonly property color noticeTextColor: "#E65100"
    readonly property color readOnlyColor: "#FFEBEE"
    readonly property color readOnlyTextColor: "#C62828"
    // Labels on coloured badges, the switch's knob and its track while off.
    readonly property color badgeTextColor: "#FFFFFF"
    readonly property color switchKnobColor: "#FFFFFF"
    readonly property color switchOffColor: "#CCCCCC"
    // The version beside the logo, and the update dialog's release notes.
    readonly property color topBarCaptionColor: Qt.rgba(1, 1, 1, 0.7)
    readonly property color notesTextColor: Qt.rgba(0, 0, 0, 0.7)
    // The frame round the control that has the keyboard focus.
    readonly property color focusColor: "#1976D2"

    readonly property int windowWidth: 800
    readonly property int windowHeight: 600
    readonly property int headerHeight: 64
    readonly property int footerHeight: 72
    readonly property int sideMargin: 32
    readonly property int cardRadius: 12
    readonly property int buttonRadius: 8
    readonly property int buttonHeight: 44

    readonly property int fontSizeTitle: 20
    readonly property int fontSizeSubtitle: 14
    readonly property int fontSizeBody: 13
    readonly property int fontSizeCaption: 12

    readonly property int animDuration: 200

    // A page shorter than this lays its rows out closer together, so that in
    // the smallest window its list and its buttons still fit.
    readonly property int compactPageHeight: 520

    // Sizes in binary units with one decimal and a "." whatever the locale.
    // The quotients are exact in binary, so toFixed() rounds a tie to the
    // larger tenth; a value under a threshold keeps the smaller unit.
    function formatSize(bytes) {
        if (bytes >= 1073741824)
            return (bytes / 1073741824).toFixed(1) + " GB"
        if (bytes >= 1048576)
            return (bytes / 1048576).toFixed(1) + " MB"
        if (bytes >= 1024)
            return (bytes / 1024).toFixed(1) + " KB"
        return String(bytes) + " B"
    }

    // A disk as the confirmations name it: its name, its device path and its
    // size, so that two disks of one size never look alike. A disk without a
    // name of its own goes by its path.
    function formatDrive(name, device, bytes) {
        const size = formatSize(bytes)
        if (name === "" || name === device)
            return device + " (" + size + ")"
        return name + " (" + device + ", " + size + ")"
    }
}
