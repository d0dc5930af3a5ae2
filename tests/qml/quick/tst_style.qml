import QtQuick
import TavixObrel

TavixTestCase {
    name: "Style"

    function test_formatSize_data() {
        return [
            { tag: "zero", bytes: 0, text: "0 B" },
            { tag: "under a KB", bytes: 1023, text: "1023 B" },
            { tag: "one KB", bytes: 1024, text: "1.0 KB" },
            { tag: "a tie rounds up", bytes: 1280, text: "1.3 KB" },
            { tag: "below the tie", bytes: 1279, text: "1.2 KB" },
            { tag: "just under a MB stays KB", bytes: 1048575, text: "1024.0 KB" },
            { tag: "one MB", bytes: 1048576, text: "1.0 MB" },
            { tag: "a MB tie", bytes: 1048576 * 2.25, text: "2.3 MB" },
            { tag: "just under a GB stays MB", bytes: 1073741823, text: "1024.0 MB" },
            { tag: "one GB", bytes: 1073741824, text: "1.0 GB" },
            { tag: "a typical card", bytes: 31914983424, text: "29.7 GB" },
            { tag: "no unit above GB", bytes: 5 * Math.pow(2, 40), text: "5120.0 GB" },
            { tag: "negative", bytes: -5, text: "-5 B" },
        ]
    }

    function test_formatSize(data) {
        compare(Style.formatSize(data.bytes), data.text)
    }
}
