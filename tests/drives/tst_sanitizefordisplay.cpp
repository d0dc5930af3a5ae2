/*
 * Checks sanitizeForDisplay from two sides: a table of byte strings with their exact output, and
 * random byte strings of which only general properties are checked. Input and expected output are
 * written as hex, so that invalid UTF-8 can stand in the source; small helpers turn the hex into
 * the std::string for the call and the result back into hex for comparison and failure messages.
 * The random test decodes each result again with Qt and looks up every code point in a list of
 * hidden ranges kept here. The tests share no state and can run in any order.
 */
#include "sanitizefordisplay.h"

#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTest>

using Drivelist::sanitizeForDisplay;

namespace {

// The length is passed along, so a zero byte inside the data does not end the string early.
std::string bytes(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return std::string(raw.constData(), static_cast<size_t>(raw.size()));
}

QByteArray hexOf(const std::string &s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size())).toHex(' ');
}

// Both ends of a range count as hidden: U+200B and U+200F are, U+2010 is not.
bool isHidden(char32_t cp)
{
    static const std::pair<char32_t, char32_t> ranges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x2066, 0x2069},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
    };
    for (const auto &[first, last] : ranges) {
        if (cp >= first && cp <= last)
            return true;
    }
    return cp < 0x20 || cp == 0x7F;
}

} // namespace

class TestSanitizeForDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleansBytes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("printable ASCII kept") << QByteArray("53616e4469736b20556c747261") << QByteArray("53616e4469736b20556c747261");
        QTest::newRow("tab becomes blank") << QByteArray("410942") << QByteArray("412042");
        QTest::newRow("newline and DEL become blanks") << QByteArray("410a7f42") << QByteArray("41202042");
        QTest::newRow("zero-width space dropped") << QByteArray("41e2808b42") << QByteArray("4142");
        QTest::newRow("right-to-left override dropped") << QByteArray("41e280ae42") << QByteArray("4142");
        QTest::newRow("byte-order mark dropped") << QByteArray("efbbbf41") << QByteArray("41");
        QTest::newRow("soft hyphen dropped") << QByteArray("41c2ad42") << QByteArray("4142");
        QTest::newRow("tag character dropped") << QByteArray("41f3a0818142") << QByteArray("4142");
        QTest::newRow("variation selector supplement dropped") << QByteArray("41f3a0848042") << QByteArray("4142");
        // These sit directly beside hidden ranges, so a range bound that is off by one would drop
        // one of them.
        QTest::newRow("neighbours of hidden ranges kept") << QByteArray("e28090e280afe281a5") << QByteArray("e28090e280afe281a5");
        QTest::newRow("accented, CJK and emoji kept") << QByteArray("c3a9e4b8adf09f92be") << QByteArray("c3a9e4b8adf09f92be");
        QTest::newRow("highest code point kept") << QByteArray("f48fbfbf") << QByteArray("f48fbfbf");
        // From here on the input is not valid UTF-8, and efbfbd, the encoding of U+FFFD, takes the
        // place of what cannot be decoded.
        QTest::newRow("stray continuation byte") << QByteArray("418042") << QByteArray("41efbfbd42");
        QTest::newRow("lead byte cut off at the end") << QByteArray("41c3") << QByteArray("41efbfbd");
        QTest::newRow("byte that never leads") << QByteArray("f841") << QByteArray("efbfbd41");
        // A lead byte must not swallow the start of the next sequence: here the
        // four-byte lead would otherwise carry an intact U+202E through.
        QTest::newRow("four-byte lead before a hidden character") << QByteArray("f0e280ae41") << QByteArray("efbfbd41");
        QTest::newRow("three-byte lead before ASCII") << QByteArray("e24142") << QByteArray("efbfbd4142");
        QTest::newRow("two-byte lead before a lead") << QByteArray("c2c3a9") << QByteArray("efbfbdc3a9");
        // c0 can never begin a sequence, so af is left as a stray continuation byte and each of
        // the two gets its own replacement.
        QTest::newRow("overlong slash") << QByteArray("c0af") << QByteArray("efbfbdefbfbd");
        QTest::newRow("overlong NUL") << QByteArray("c080") << QByteArray("efbfbdefbfbd");
        QTest::newRow("overlong four-byte U+202E")
            << QByteArray("f08280ae") << QByteArray("efbfbdefbfbdefbfbdefbfbd");
        QTest::newRow("surrogate") << QByteArray("eda080") << QByteArray("efbfbdefbfbdefbfbd");
        // After f4 the second byte may be at most 8f. With 90 the sequence fails at once, and four
        // input bytes become four replacements, twelve bytes in all.
        QTest::newRow("beyond U+10FFFF") << QByteArray("f4908080") << QByteArray("efbfbdefbfbdefbfbdefbfbd");
    }

    void cleansBytes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const std::string result = sanitizeForDisplay(bytes(input));
        // The expected hex is decoded and encoded again, so that both sides have the same spaced
        // form.
        QCOMPARE(hexOf(result), QByteArray::fromHex(expected).toHex(' '));
    }

    // Whatever bytes a disk reports, what reaches the screen is valid UTF-8
    // without control or hidden characters, at most three bytes per input byte.
    void arbitraryBytesGiveCleanText()
    {
        // The fixed seed gives the same inputs in every run, so a failure can be repeated.
        QRandomGenerator random(20240611);
        static const uint8_t interesting[] = {0x00, 0x09, 0x41, 0x7f, 0x80, 0x8b, 0xad, 0xae, 0xbf, 0xc0, 0xc2,
                                              0xc3, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xf8, 0xff};
        for (int round = 0; round < 20000; ++round) {
            std::string input;
            const int length = static_cast<int>(random.bounded(12));
            for (int i = 0; i < length; ++i) {
                // Half of the bytes come from the list above, because evenly random bytes would
                // seldom line up into a multi-byte sequence.
                input.push_back(static_cast<char>(random.bounded(2) ? interesting[random.bounded(int(sizeof interesting))]
                                                                    : random.bounded(256)));
            }
            const std::string result = sanitizeForDisplay(input);
            // The limit is reached when every input byte is replaced by the three bytes of U+FFFD.
            QVERIFY2(result.size() <= 3 * input.size(), hexOf(input).constData());

            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString text = decoder.decode(QByteArrayView(result.data(), static_cast<qsizetype>(result.size())));
            QVERIFY2(!decoder.hasError(), hexOf(input).constData());
            // UCS-4 gives one value per character; in UTF-16 the ranges from U+E0000 up would show
            // only as surrogate pairs and match nothing.
            for (char32_t cp : text.toUcs4())
                QVERIFY2(!isHidden(cp), hexOf(input).constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestSanitizeForDisplay)
#include "tst_sanitizefordisplay.moc"
