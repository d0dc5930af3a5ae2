// The Qt Quick Test runner of the QML module: the application object, the
// registrations and the style of the application, and its published objects
// under their names (stand-ins where the tests script their states,
// PublishedObjects). Warnings inside a test function fail it (TavixTestCase);
// a warning outside any test function fails the run.

#include "standins/publishedobjects.h"

#include <qmlregistration.h>

#include <QApplication>
#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTest>
#include <QUrl>
#include <QtQuickTest>

#include <cstdio>
#include <utility>

namespace {

QtMessageHandler previousHandler = nullptr;
QStringList strayWarnings;

void recordStrayWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && !QTest::currentTestFunction())
        strayWarnings << message;
    previousHandler(type, context, message);
}

// The test library installs its own handler when it starts logging, after the
// engine exists; ours goes on top of it each time a test function starts.
void installStrayWarningHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(recordStrayWarnings);
    if (current != recordStrayWarnings)
        previousHandler = current;
}

const char *const recordedSchemes[] = {"http", "https", "file", "ftp", "mailto", "javascript", "data", "tavix"};

// Takes the place of the desktop for every address a page hands on, so that
// no test starts a browser or a file manager; published as "openedUrls".
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    explicit UrlRecorder(QObject *parent)
        : QObject(parent)
    {
        for (const char *scheme : recordedSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }

    ~UrlRecorder() override
    {
        for (const char *scheme : recordedSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    Q_INVOKABLE QStringList take()
    {
        return std::exchange(m_urls, {});
    }

public Q_SLOTS:
    void open(const QUrl &url)
    {
        m_urls << url.toString();
    }

private:
    QStringList m_urls;
};

// Lets a test expect a debug line, as TestCase.ignoreWarning() expects a
// warning: the test fails if the line does not come. Published as "testLog".
class TestLog : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE void expectDebug(const QString &message)
    {
        QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
    }
};

class Setup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        tavix::registerQmlTypes();
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("openedUrls"), new UrlRecorder(engine));
        engine->rootContext()->setContextProperty(QStringLiteral("testLog"), new TestLog(engine));
        auto *objects = new tavix::standin::PublishedObjects(engine);
        connect(objects, &tavix::standin::PublishedObjects::wasReset, objects, installStrayWarningHandler);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // A QApplication, as the application makes, rather than the QGuiApplication
    // Quick Test would make: the code under test is built with the widgets
    // module, whose headers take the application object for a QApplication.
    QApplication app(argc, argv);
    Setup setup;
    const int failed = quick_test_main_with_setup(argc, argv, "tavix_qml", QUICK_TEST_SOURCE_DIR, &setup);
    if (previousHandler)
        qInstallMessageHandler(previousHandler);
    for (const QString &warning : std::as_const(strayWarnings))
        std::fprintf(stderr, "FAIL: warning outside a test function: %s\n", qPrintable(warning));
    return failed ? failed : (strayWarnings.isEmpty() ? 0 : 1);
}

#include "tst_qml.moc"
