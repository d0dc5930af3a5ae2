// The Qt Quick Test runner of the QML module: the application object, the
// registrations and the style of the application, and its published objects
// under their names (stand-ins where the tests script their states,
// PublishedObjects). Warnings inside a test function fail it (TavixTestCase);
// a warning outside any test function fails the run.

#include "standins/publishedobjects.h"

#include <qmlregistration.h>

#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include <cstdio>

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
