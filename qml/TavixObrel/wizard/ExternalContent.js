.pragma library

// What the pages take from outside (the catalogue server, a disk's hardware)
// and hand on: links go to the desktop only as web pages, so that a catalogue
// entry cannot make it open a local file or start a program through a custom
// scheme; text placed into markup is escaped so it shows as written.

function isWebUrl(address) {
    if (typeof address !== "string" || address === "")
        return false
    let url
    try {
        url = new URL(address)
    } catch (e) {
        return false
    }
    return (url.protocol === "https:" || url.protocol === "http:") && url.hostname !== ""
}

// Opens a web page in the user's browser; anything else is refused with a
// warning. Returns whether the address was handed on.
function openWebLink(address) {
    if (!isWebUrl(address)) {
        console.warn("Link refused, not an http(s) address:", address)
        return false
    }
    return Qt.openUrlExternally(address)
}

// Text for a rich-text element that must show it as written.
function escapeHtml(text) {
    return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                       .replace(/"/g, "&quot;").replace(/'/g, "&#39;")
}

// A message for a rich-text element in which only line breaks act: its own
// "<br>" and "\n" end lines, anything else that looks like markup (a hash or
// a name taken from outside) shows as written.
function lineBreaksOnly(text) {
    return escapeHtml(text).replace(/&lt;br\s*\/?&gt;/gi, "<br>").replace(/\n/g, "<br>")
}
