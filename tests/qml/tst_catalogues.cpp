// The two translation catalogues against the sources and against each other:
// what lupdate extracts from the sources must be in both catalogues, and a
// catalogue entry must still be in the sources once its code exists. The
// compiled catalogues in the resources must answer every entry.
//
// An entry whose code is still to come is either in a context with no code at
// all yet, or listed under its step in pending-catalogue-entries.txt; an entry
// no code of this application looks up carries the translator comment
// unusedEntryNote. Both marks are checked against the sources in turn.

#include "pendingentries.h"
#include "tsfile.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <algorithm>

namespace {

const QString sourceDir = QStringLiteral(TAVIX_SOURCE_ROOT);
const QStringList sourceFolders = {
    QStringLiteral("app"), QStringLiteral("platform"), QStringLiteral("pipeline"), QStringLiteral("drives"),
    QStringLiteral("customization"), QStringLiteral("catalog"), QStringLiteral("qml"),
};
const QStringList languages = {QStringLiteral("en_US"), QStringLiteral("zh_CN")};

// Entries kept for completeness that no lookup of this application reaches.
const QString unusedEntryNote = QStringLiteral("Not looked up by this application; kept so the catalogue stays complete.");

const QString pendingListPath = QStringLiteral(TAVIX_SOURCE_ROOT "/tests/qml/pending-catalogue-entries.txt");

// A page file that only holds the place of a page not built yet.
const QString placeholderMarker = QStringLiteral("// Placeholder page");

QString cataloguePath(const QString &language)
{
    return sourceDir + QStringLiteral("/qml/i18n/tavixobrel_") + language + QStringLiteral(".ts");
}

QString describe(const QString &key)
{
    QString text = key;
    text.replace(QChar(0x1f), QStringLiteral(": \""));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return text + QLatin1Char('"');
}

// Fails the current test with each problem on a line of its own: a failure
// message alone is cut short after a few lines.
void failOnProblems(const char *heading, const QStringList &problems)
{
    if (problems.isEmpty())
        return;
    for (const QString &problem : problems)
        qInfo("%s", qPrintable(problem));
    QFAIL(qPrintable(QStringLiteral("%1: %2, listed above").arg(QString::fromLatin1(heading)).arg(problems.size())));
}

bool isQmlFile(const QString &path)
{
    return path.endsWith(QLatin1String(".qml")) || path.endsWith(QLatin1String(".js"));
}

bool hasHan(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return text.contains(han);
}

// A word of the Latin alphabet, as a sentence of English has them; placeholders,
// markup and single letters (units, "v" of a version) are not words.
bool hasLatinWord(const QString &text)
{
    static const QRegularExpression markup(QStringLiteral("<[^>]*>|%\\d"));
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    return QString(text).remove(markup).contains(word);
}

} // namespace

class CatalogueTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void bothCataloguesHoldTheSameMessages();
    void translationsAreComplete_data();
    void translationsAreComplete();
    void sourceTextsHaveCatalogueEntries_data();
    void sourceTextsHaveCatalogueEntries();
    void catalogueEntriesAreStillInTheSources();
    void markedEntriesAgreeWithTheSources();
    void compiledCataloguesAnswerEveryEntry_data();
    void compiledCataloguesAnswerEveryEntry();
    void translationsAreInTheirLanguage_data();
    void translationsAreInTheirLanguage();
    void qmlTextsGoThroughTranslation();

private:
    // Whether the code behind a context exists yet: its QML file (not a
    // placeholder), a C++ class of that name, or a C++ file lupdate found
    // one of its texts in.
    bool contextHasSource(const QString &context) const;

    QTemporaryDir m_workDir;
    TsFile m_extracted;
    PendingEntries m_pending;
    // The entries of the pending steps none of whose texts is in the sources.
    QSet<QString> m_stillToCome;
    QHash<QString, TsFile> m_catalogues;
    QString m_cppSources;
};

void CatalogueTest::initTestCase()
{
    QVERIFY(m_workDir.isValid());
    for (const QString &language : languages) {
        TsFile catalogue = TsFile::read(cataloguePath(language));
        QVERIFY2(catalogue.error.isEmpty(), qPrintable(catalogue.error));
        QCOMPARE(catalogue.language, language);
        m_catalogues.insert(language, catalogue);
    }

    QStringList arguments = {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("absolute"),
                             QStringLiteral("-extensions"), QStringLiteral("cpp,h,qml,js")};
    for (const QString &folder : sourceFolders)
        arguments << sourceDir + QLatin1Char('/') + folder;
    const QString extractedPath = m_workDir.filePath(QStringLiteral("extracted.ts"));
    arguments << QStringLiteral("-ts") << extractedPath;
    QProcess lupdate;
    lupdate.start(QStringLiteral(TAVIX_LUPDATE), arguments);
    QVERIFY2(lupdate.waitForFinished(120000), qPrintable(lupdate.errorString()));
    QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
             lupdate.readAllStandardError().constData());
    m_extracted = TsFile::read(extractedPath);
    QVERIFY2(m_extracted.error.isEmpty(), qPrintable(m_extracted.error));
    QVERIFY2(!m_extracted.messages.isEmpty(), "lupdate found no texts at all");

    m_pending = PendingEntries::read(pendingListPath);
    QVERIFY2(m_pending.error.isEmpty(), qPrintable(m_pending.error));
    const QHash<QString, TsMessage> extracted = m_extracted.byKey();
    QStringList waiting;
    for (const PendingStep &step : std::as_const(m_pending.steps)) {
        const bool landed = std::any_of(step.keys.cbegin(), step.keys.cend(),
                                        [&](const QString &key) { return extracted.contains(key); });
        if (landed)
            continue;
        waiting << step.name;
        for (const QString &key : step.keys)
            m_stillToCome.insert(key);
    }
    if (!waiting.isEmpty())
        qInfo("steps whose code is not there yet: %s", qPrintable(waiting.join(QStringLiteral(", "))));

    for (const QString &folder : sourceFolders) {
        QDirIterator it(sourceDir + QLatin1Char('/') + folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                m_cppSources += QString::fromUtf8(file.readAll()) + QLatin1Char('\n');
        }
    }
}

bool CatalogueTest::contextHasSource(const QString &context) const
{
    QFile qmlFile;
    if (context == QLatin1String("main")) {
        qmlFile.setFileName(sourceDir + QStringLiteral("/qml/TavixObrel/main.qml"));
    } else {
        QDirIterator it(sourceDir + QStringLiteral("/qml/TavixObrel"), {context + QStringLiteral(".qml")},
                        QDir::Files, QDirIterator::Subdirectories);
        if (it.hasNext())
            qmlFile.setFileName(it.next());
    }
    if (!qmlFile.fileName().isEmpty() && qmlFile.open(QIODevice::ReadOnly))
        return !QString::fromUtf8(qmlFile.readLine()).startsWith(placeholderMarker);

    const QRegularExpression classDeclaration(QStringLiteral("\\bclass\\s+(\\w+\\s+)?%1\\s*(final\\s*)?[:{]")
                                                  .arg(QRegularExpression::escape(context)));
    if (m_cppSources.contains(classDeclaration))
        return true;
    for (const TsMessage &message : m_extracted.messages) {
        if (message.context != context)
            continue;
        for (const QString &location : message.locations) {
            if (!isQmlFile(location))
                return true;
        }
    }
    return false;
}

void CatalogueTest::bothCataloguesHoldTheSameMessages()
{
    const QHash<QString, TsMessage> english = m_catalogues.value(QStringLiteral("en_US")).byKey();
    const QHash<QString, TsMessage> chinese = m_catalogues.value(QStringLiteral("zh_CN")).byKey();
    QCOMPARE(english.size(), m_catalogues.value(QStringLiteral("en_US")).messages.size());
    QCOMPARE(chinese.size(), m_catalogues.value(QStringLiteral("zh_CN")).messages.size());
    QStringList differences;
    for (auto it = english.cbegin(); it != english.cend(); ++it) {
        if (!chinese.contains(it.key()))
            differences << QStringLiteral("only in en_US: ") + describe(it.key());
        else if (chinese.value(it.key()).translatorComment != it->translatorComment)
            differences << QStringLiteral("marked differently: ") + describe(it.key());
    }
    for (auto it = chinese.cbegin(); it != chinese.cend(); ++it) {
        if (!english.contains(it.key()))
            differences << QStringLiteral("only in zh_CN: ") + describe(it.key());
    }
    failOnProblems("messages that differ between the catalogues", differences);
}

void CatalogueTest::translationsAreComplete_data()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : languages)
        QTest::newRow(qPrintable(language)) << language;
}

// Every entry is finished and keeps the placeholders and line breaks of its
// source: a multi-line message is translated as a whole.
void CatalogueTest::translationsAreComplete()
{
    QFETCH(QString, language);
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    QStringList problems;
    for (const TsMessage &message : m_catalogues.value(language).messages) {
        const QString what = describe(TsFile::key(message.context, message.source));
        if (!message.translationType.isEmpty())
            problems << message.translationType + QStringLiteral(": ") + what;
        if (message.translation.isEmpty())
            problems << QStringLiteral("empty translation: ") + what;
        QStringList sourcePlaceholders, translationPlaceholders;
        for (const auto &match : placeholder.globalMatch(message.source))
            sourcePlaceholders << match.captured();
        for (const auto &match : placeholder.globalMatch(message.translation))
            translationPlaceholders << match.captured();
        sourcePlaceholders.sort();
        translationPlaceholders.sort();
        if (sourcePlaceholders != translationPlaceholders)
            problems << QStringLiteral("placeholders differ: ") + what;
        if (message.source.count(QLatin1Char('\n')) != message.translation.count(QLatin1Char('\n')))
            problems << QStringLiteral("line breaks differ: ") + what;
    }
    failOnProblems("unfinished or mistranslated entries", problems);
}

void CatalogueTest::sourceTextsHaveCatalogueEntries_data()
{
    translationsAreComplete_data();
}

void CatalogueTest::sourceTextsHaveCatalogueEntries()
{
    QFETCH(QString, language);
    const QHash<QString, TsMessage> catalogue = m_catalogues.value(language).byKey();
    QStringList missing;
    for (const TsMessage &message : m_extracted.messages) {
        if (!catalogue.contains(TsFile::key(message.context, message.source)))
            missing << describe(TsFile::key(message.context, message.source)) + QStringLiteral(" (")
                           + message.locations.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    failOnProblems("texts of the sources without an entry", missing);
}

// A changed source text leaves its old entry behind; that fails here as soon
// as the entry's code exists. Contexts and pending steps whose code is still
// to come keep their entries as they are.
void CatalogueTest::catalogueEntriesAreStillInTheSources()
{
    const QHash<QString, TsMessage> extracted = m_extracted.byKey();
    QStringList stale;
    QSet<QString> pendingContexts;
    for (const TsMessage &message : m_catalogues.value(QStringLiteral("en_US")).messages) {
        if (message.translatorComment == unusedEntryNote)
            continue;
        const QString key = TsFile::key(message.context, message.source);
        if (extracted.contains(key) || m_stillToCome.contains(key))
            continue;
        if (contextHasSource(message.context))
            stale << describe(key);
        else
            pendingContexts.insert(message.context);
    }
    if (!pendingContexts.isEmpty()) {
        QStringList names = pendingContexts.values();
        names.sort();
        qInfo("contexts whose code is not there yet: %s", qPrintable(names.join(QStringLiteral(", "))));
    }
    failOnProblems("entries no longer in their sources", stale);
}

// The marks that spare an entry the check above must be true: a pending entry
// is in the catalogues and its step has not landed (one of its texts in the
// sources means it has: the group goes, and the rest of it is checked as
// usual), and an entry that nothing looks up is indeed looked up nowhere.
void CatalogueTest::markedEntriesAgreeWithTheSources()
{
    const QHash<QString, TsMessage> catalogue = m_catalogues.value(QStringLiteral("en_US")).byKey();
    const QHash<QString, TsMessage> extracted = m_extracted.byKey();
    QStringList problems;
    for (const PendingStep &step : std::as_const(m_pending.steps)) {
        for (const QString &key : step.keys) {
            if (!catalogue.contains(key))
                problems << QStringLiteral("pending, but not in the catalogues: ") + describe(key);
            else if (catalogue.value(key).translatorComment == unusedEntryNote)
                problems << QStringLiteral("pending, but marked as looked up by nothing: ") + describe(key);
            else if (extracted.contains(key))
                problems << QStringLiteral("pending, but in the sources: %1 (step [%2] has landed: remove its group)")
                                .arg(describe(key), step.name);
        }
    }
    for (auto it = catalogue.cbegin(); it != catalogue.cend(); ++it) {
        if (it->translatorComment == unusedEntryNote && extracted.contains(it.key()))
            problems << QStringLiteral("marked as looked up by nothing, but in the sources: ") + describe(it.key());
    }
    problems.sort();
    failOnProblems("marks that disagree with the sources", problems);
}

void CatalogueTest::compiledCataloguesAnswerEveryEntry_data()
{
    translationsAreComplete_data();
}

void CatalogueTest::compiledCataloguesAnswerEveryEntry()
{
    QFETCH(QString, language);
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/i18n/tavixobrel_") + language + QStringLiteral(".qm")));
    QCOMPARE(translator.language(), language);
    QStringList wrong;
    for (const TsMessage &message : m_catalogues.value(language).messages) {
        const QString answer = translator.translate(message.context.toUtf8().constData(),
                                                    message.source.toUtf8().constData());
        if (answer != message.translation)
            wrong << describe(TsFile::key(message.context, message.source)) + QStringLiteral(" gives \"")
                         + answer + QLatin1Char('"');
    }
    failOnProblems("entries the compiled catalogue answers differently", wrong);
}

void CatalogueTest::translationsAreInTheirLanguage_data()
{
    translationsAreComplete_data();
}

// Each catalogue speaks its own language whatever the source's: no Chinese in
// the English one, and in the Chinese one no text that is words of English
// alone (names such as "ESP32", "SSH" or "boot.img" may stand in a Chinese
// sentence; a text of no words at all, such as "%1 -> %2", needs none).
void CatalogueTest::translationsAreInTheirLanguage()
{
    QFETCH(QString, language);
    const bool chinese = language == QLatin1String("zh_CN");
    QStringList problems;
    for (const TsMessage &message : m_catalogues.value(language).messages) {
        const QString what = describe(TsFile::key(message.context, message.source));
        if (!chinese && hasHan(message.translation))
            problems << QStringLiteral("Chinese in the English catalogue: ") + what;
        if (chinese && !hasHan(message.translation) && hasLatinWord(message.translation))
            problems << QStringLiteral("left in English: ") + what;
    }
    failOnProblems("translations in the other language", problems);
}

// A text of a page in Chinese, the pages' source language, must reach the
// screen through the catalogue: a literal outside qsTr() shows Chinese in
// every language.
void CatalogueTest::qmlTextsGoThroughTranslation()
{
    static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\"|'((?:[^'\\\\\\n]|\\\\.)*)'"));
    static const QRegularExpression translated(QStringLiteral("\\b(qsTr\\(|qsTranslate\\(\\s*\"\\w+\"\\s*,)\\s*$"));
    QStringList problems;
    QDirIterator it(sourceDir + QStringLiteral("/qml"), {QStringLiteral("*.qml"), QStringLiteral("*.js")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        int lineNumber = 0;
        while (!file.atEnd()) {
            ++lineNumber;
            const QString line = QString::fromUtf8(file.readLine());
            for (const QRegularExpressionMatch &match : literal.globalMatch(line)) {
                const QString before = line.left(match.capturedStart());
                if (before.contains(QLatin1String("//")))
                    break;
                if (hasHan(match.captured()) && !before.contains(translated))
                    problems << QStringLiteral("%1:%2: %3").arg(file.fileName()).arg(lineNumber).arg(match.captured());
            }
        }
    }
    failOnProblems("Chinese texts outside qsTr()", problems);
}

QTEST_GUILESS_MAIN(CatalogueTest)

#include "tst_catalogues.moc"
