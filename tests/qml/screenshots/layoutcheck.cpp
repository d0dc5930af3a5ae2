/*
 * Walks the item tree of a Qt Quick window and returns what is wrong with its texts, one string
 * per problem; an empty list means nothing was found. Both checks climb to the topmost item and
 * let collectTexts() gather the texts that are really drawn, each with its plain text and the
 * visible part of its rectangle in scene coordinates. checkLayout() then measures these against
 * their boxes, the window or dialog and each other, while checkLanguage() strips names and
 * technical strings and looks at the letters that remain. Sizes are read as they stand, so the
 * window must be laid out before either is called.
 */
#include "layoutcheck.h"

#include <QGlyphRun>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include <algorithm>

namespace {

// The item is borrowed from the window and is used just while a check runs.
struct ShownText {
    QQuickItem *item;
    QString text;
    QRectF painted; // scene coordinates
};

// Opacity isn't passed down in an item's own value: a text with opacity 1 inside a parent with
// opacity 0 is invisible. That is why each ancestor is looked at.
bool isShown(const QQuickItem *item)
{
    for (const QQuickItem *it = item; it; it = it->parentItem()) {
        if (!it->isVisible() || it->opacity() < 0.01)
            return false;
    }
    return true;
}

// Begins at the parent, so an item's own clip doesn't count.
bool isClippedByAncestor(const QQuickItem *item)
{
    for (const QQuickItem *it = item->parentItem(); it; it = it->parentItem()) {
        if (it->clip())
            return true;
    }
    return false;
}

// Compares the class name because the popup's item type isn't part of Qt's public interface. Null
// means that the text belongs to the window itself.
const QQuickItem *popupOf(const QQuickItem *item)
{
    for (const QQuickItem *it = item; it; it = it->parentItem()) {
        if (qstrcmp(it->metaObject()->className(), "QQuickPopupItem") == 0)
            return it;
    }
    return nullptr;
}

QString plainText(const QQuickItem *item)
{
    const QString text = item->property("text").toString();
    const int format = item->property("textFormat").toInt();
    // Text.PlainText is 0; AutoText (2) decides by the text itself.
    if (format == 0 || (format == 2 && !Qt::mightBeRichText(text)))
        return text;
    // Formatted text is reduced to what the reader sees: "<b>OK</b>" becomes "OK", so tags aren't
    // taken for English words or measured as glyphs.
    return QTextDocumentFragment::fromHtml(text).toPlainText();
}

// Cuts the text to 40 characters and writes line breaks as "\n", which keeps each problem short
// and on one line.
QString describe(const ShownText &shown)
{
    QString text = shown.text.left(40);
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    const QString name = shown.item->objectName();
    return QStringLiteral("\"%1\"%2").arg(text, name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name));
}

// The part of the text item that holds glyphs, by its alignment.
QRectF paintedRect(QQuickItem *item)
{
    // Content larger than the item is cut to the item's size here; checkLayout() reports the
    // excess separately.
    const qreal width = qMin(item->width(), item->property("contentWidth").toReal());
    const qreal height = qMin(item->height(), item->property("contentHeight").toReal());
    // The effective alignment already takes mirroring for right-to-left layouts into account. In
    // an item 200 wide with content 80 wide, right alignment gives x = 120 and centring x = 60;
    // anything else starts at 0.
    const int horizontal = item->property("effectiveHorizontalAlignment").toInt();
    const int vertical = item->property("verticalAlignment").toInt();
    qreal x = 0;
    if (horizontal & Qt::AlignRight)
        x = item->width() - width;
    else if (horizontal & Qt::AlignHCenter)
        x = (item->width() - width) / 2;
    qreal y = 0;
    if (vertical & Qt::AlignBottom)
        y = item->height() - height;
    else if (vertical & Qt::AlignVCenter)
        y = (item->height() - height) / 2;
    return item->mapRectToScene(QRectF(x, y, width, height));
}

// Lays the text out again in the item's font and looks for glyph index 0, which fonts reserve for
// characters they don't have.
QStringList missingGlyphs(const ShownText &shown)
{
    QString text = shown.text;
    // A line break could itself come out as a missing glyph, so it becomes a space.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(text, shown.item->property("font").value<QFont>());
    layout.beginLayout();
    // The loop body is empty on purpose: createLine() does the work and returns an invalid line
    // once the text is used up.
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    QStringList problems;
    for (const QGlyphRun &run : layout.glyphRuns()) {
        if (run.glyphIndexes().contains(0))
            problems << QStringLiteral("missing glyphs (boxes) in %1, font %2").arg(describe(shown), run.rawFont().familyName());
    }
    return problems;
}

// The part of a scene rectangle that the clipping ancestors let through.
QRectF unclipped(const QQuickItem *item, QRectF rect)
{
    for (const QQuickItem *it = item->parentItem(); it; it = it->parentItem()) {
        // Each clipping ancestor can make the rectangle smaller. Without any overlap the result is
        // a null rectangle, which collectTexts() recognises by isValid().
        if (it->clip())
            rect &= it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    }
    return rect;
}

void collectTexts(QQuickItem *item, QList<ShownText> &texts)
{
    // inherits() also accepts types derived from Text, such as the Label of Qt Quick Controls.
    if (item->inherits("QQuickText") && isShown(item)) {
        const QString text = plainText(item);
        // A text that its clipping ancestors cut away entirely is not drawn.
        const QRectF painted = unclipped(item, paintedRect(item));
        if (!text.trimmed().isEmpty() && painted.isValid())
            texts << ShownText{item, text, painted};
    }
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        collectTexts(child, texts);
}

} // namespace

QStringList checkLayout(QQuickWindow *window)
{
    QQuickItem *root = window->contentItem();
    // Starts from the very top, so that popups outside the content's own branch are included.
    while (root->parentItem())
        root = root->parentItem();
    QList<ShownText> texts;
    collectTexts(root, texts);

    QStringList problems;
    const QRectF windowRect(0, 0, window->width(), window->height());
    for (const ShownText &shown : texts) {
        QQuickItem *item = shown.item;
        const bool wraps = item->property("wrapMode").toInt() != 0;
        const bool elides = item->property("elide").toInt() != Qt::ElideNone;
        if (item->property("truncated").toBool())
            problems << QStringLiteral("cut with an ellipsis: %1").arg(describe(shown));
        // A text that wraps or elides may well have a larger implicit width than its box, since
        // that is its width on one line. The half pixel here and below absorbs rounding.
        if (!wraps && !elides && item->implicitWidth() > item->width() + 0.5)
            problems << QStringLiteral("wider than its box (%1 > %2): %3")
                            .arg(item->implicitWidth()).arg(item->width()).arg(describe(shown));
        if (item->property("contentHeight").toReal() > item->height() + 0.5)
            problems << QStringLiteral("taller than its box (%1 > %2): %3")
                            .arg(item->property("contentHeight").toReal()).arg(item->height()).arg(describe(shown));
        // A text inside a clipping ancestor, such as a list that scrolls, may lie partly out of
        // view, so the bounds aren't applied to it.
        if (!isClippedByAncestor(item)) {
            const QQuickItem *popup = popupOf(item);
            // A text in a dialog has to stay inside that dialog, even when the window around it
            // has room to spare.
            const QRectF bounds = popup ? popup->mapRectToScene(QRectF(0, 0, popup->width(), popup->height()))
                                        : windowRect;
            if (!bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(shown.painted))
                problems << QStringLiteral("outside its %1: %2").arg(popup ? QStringLiteral("dialog") : QStringLiteral("window"), describe(shown));
        }
        problems << missingGlyphs(shown);
    }
    for (int i = 0; i < texts.size(); ++i) {
        // Starting at i + 1 looks at each pair once and compares no text with itself.
        for (int j = i + 1; j < texts.size(); ++j) {
            // A dialog lies over the window's texts by design, so just texts of the same layer are
            // compared.
            if (popupOf(texts[i].item) != popupOf(texts[j].item))
                continue;
            const QRectF overlap = texts[i].painted.intersected(texts[j].painted);
            // Neighbouring lines may touch: an overlap of 40 by 0.8 passes, one of 40 by 3 is
            // reported.
            if (overlap.width() > 1 && overlap.height() > 1)
                problems << QStringLiteral("drawn over each other: %1 and %2").arg(describe(texts[i]), describe(texts[j]));
        }
    }
    return problems;
}

namespace {

// Names that a Chinese sentence writes in Latin letters, as the catalogues do.
const QStringList latinNames = {
    QStringLiteral("ESP"), QStringLiteral("SSH"), QStringLiteral("SSID"), QStringLiteral("WiFi"), QStringLiteral("OTA"),
    QStringLiteral("USB"), QStringLiteral("SD"), QStringLiteral("eMMC"), QStringLiteral("IP"), QStringLiteral("GB"),
    QStringLiteral("MB"), QStringLiteral("KB"), QStringLiteral("xxx"),
};

// Removes what isn't the application's own wording. Given "Lab" and "Lab Net", taking "Lab" first
// would leave "Net" behind to be reported as English.
QString withoutOutsideWords(QString text, QStringList outsideTexts)
{
    // Longest first, so that a name inside a longer text goes with that text.
    std::sort(outsideTexts.begin(), outsideTexts.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &outside : std::as_const(outsideTexts)) {
        // An empty string would match between all letters, and the spaces put there would break
        // words into single letters that the word pattern no longer finds.
        if (!outside.isEmpty())
            text.replace(outside, QStringLiteral(" "));
    }
    static const QRegularExpression keys(QStringLiteral(
        "\\b\\w+://\\S+"             // addresses
        "|(?<!\\w)/[\\w./-]+"            // paths
        "|\\b[0-9a-fA-F]{16,}\\b"      // hashes
        "|\\bv?\\d+(\\.\\d+)+\\S*"   // versions, sizes
        "|\\b(KB|MB)/s\\b"));
    // A space is put in place of each match, so that the words on either side don't grow together.
    return text.replace(keys, QStringLiteral(" "));
}

} // namespace

// Any language other than zh_CN is checked for Chinese characters; zh_CN is checked for texts that
// stayed English. outsideTexts are strings that don't come from the catalogues and may be in
// either language.
QStringList checkLanguage(QQuickWindow *window, const QString &language, const QStringList &outsideTexts)
{
    QQuickItem *root = window->contentItem();
    while (root->parentItem())
        root = root->parentItem();
    QList<ShownText> texts;
    collectTexts(root, texts);

    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    // Two letters at least, so a single one, such as a unit, isn't taken for a word.
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    const bool chinese = language == QLatin1String("zh_CN");
    QStringList problems;
    for (const ShownText &shown : std::as_const(texts)) {
        // A name's first letter stands for a model without a picture.
        const bool initial = shown.text.size() == 1
                             && std::any_of(outsideTexts.cbegin(), outsideTexts.cend(),
                                            [&](const QString &text) { return text.startsWith(shown.text); });
        if (initial)
            continue;
        const QString rest = withoutOutsideWords(shown.text, outsideTexts);
        if (!chinese) {
            if (rest.contains(han))
                problems << QStringLiteral("Chinese in the English window: %1").arg(describe(shown));
            continue;
        }
        // One Chinese character is enough for the text to count as translated; Latin words beside
        // it aren't examined.
        if (rest.contains(han))
            continue;
        for (const QRegularExpressionMatch &match : word.globalMatch(rest)) {
            // The comparison is exact, so "USB" passes and "usb" is reported.
            if (!latinNames.contains(match.captured())) {
                problems << QStringLiteral("English in the Chinese window: %1").arg(describe(shown));
                // One report per text is enough, however many English words it holds.
                break;
            }
        }
    }
    return problems;
}
