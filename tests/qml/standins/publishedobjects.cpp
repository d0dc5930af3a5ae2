/*
 * Creates a set of objects for the QML tests and binds them to fixed names in the engine's root
 * context. A reset returns to the source language, builds a complete new set, moves the names over
 * to it, deletes the old set and then announces the change. The remaining methods are helpers that
 * QML calls through this object: switching the translation catalogue, sending keys to a window and
 * asking whether layout is still outstanding.
 */
#include "publishedobjects.h"

#include "apiclient.h"
#include "drivesnapshotfeed.h"
#include "taviximagewriter.h"
#include "updatedownloader.h"

#include <application.h>
#include <devicelistmodel.h>
#include <drivelistmodel.h>
#include <firmwarelistmodel.h>
#include <imagelistmodel.h>

#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>
#include <QtQuickTest/quicktest.h>

namespace tavix::standin {

PublishedObjects::PublishedObjects(QQmlEngine *engine)
    : QObject(engine)
    , m_engine(engine)
{
    // These three names are set once and survive reset(); only the names bound in publish() are
    // given new objects.
    m_engine->rootContext()->setContextProperty(QStringLiteral("testSupport"), this);
    m_engine->rootContext()->setContextProperty(QStringLiteral("appName"), QString::fromLatin1(kAppName));
    m_engine->rootContext()->setContextProperty(QStringLiteral("appVersion"), QString::fromLatin1(kAppVersion));
    publish();
}

PublishedObjects::~PublishedObjects()
{
    if (m_translatorInstalled)
        QCoreApplication::removeTranslator(&m_translator);
}

void PublishedObjects::publish()
{
    // The old objects are kept aside until the names point to new ones, so a binding evaluated
    // during the switch never meets a deleted object. On the first call the list is empty.
    const QList<QPointer<QObject>> previous = m_objects;
    m_objects.clear();
    // Made ahead of the table because two entries depend on it: the feed itself and the model it
    // creates, which must be the one the feed delivers to.
    auto *driveSnapshots = new DriveSnapshotFeed(this);
    const struct {
        const char *name;
        QObject *object;
    } objects[] = {
        {"imageWriter", new TavixImageWriterDriver(this)},
        {"apiClient", new ApiClientDriver(this)},
        {"updateDownloader", new UpdateDownloaderDriver(this)},
        {"deviceListModel", new ::DeviceListModel(this)},
        {"imageListModel", new ::ImageListModel(this)},
        {"firmwareListModel", new ::FirmwareListModel(this)},
        {"driveListModel", driveSnapshots->createModel(this)},
        {"driveSnapshots", driveSnapshots},
    };
    for (const auto &entry : objects) {
        m_engine->rootContext()->setContextProperty(QString::fromLatin1(entry.name), entry.object);
        m_objects << entry.object;
    }
    // Bindings have moved to the new objects by now.
    for (const QPointer<QObject> &object : previous)
        delete object.data();
}

void PublishedObjects::reset()
{
    // The language must go back before publish(): the update downloader translates its initial
    // "Ready" text in its constructor and would otherwise start in the previous language. The
    // signal comes last, so its handlers find the new objects in place.
    setLanguage(QString());
    publish();
    Q_EMIT wasReset();
}

bool PublishedObjects::setLanguage(const QString &locale)
{
    if (m_translatorInstalled) {
        QCoreApplication::removeTranslator(&m_translator);
        m_translatorInstalled = false;
    }
    // The previous catalogue is already removed here, so a locale whose file fails to load leaves
    // the source language active and the method returns false.
    if (!locale.isEmpty() && m_translator.load(QStringLiteral(":/i18n/tavixobrel_") + locale))
        m_translatorInstalled = QCoreApplication::installTranslator(&m_translator);
    // Runs even when nothing was installed, since bindings may still show texts of the catalogue
    // just removed.
    m_engine->retranslate();
    return m_translatorInstalled;
}

void PublishedObjects::keyClick(QObject *window, int key)
{
    auto *target = qobject_cast<QWindow *>(window);
    if (!target) {
        qWarning("keyClick: not a window");
        return;
    }
    // Built with the widgets module, the test library's key events take the
    // application object for a QApplication.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("keyClick: needs a QApplication, as the application makes");
        return;
    }
    QTest::keyClick(target, Qt::Key(key));
}

bool PublishedObjects::isPolishScheduled(QObject *windowOrItem) const
{
    // An item is not a window, so this cast gives null for it and the item's own window is taken
    // instead. An item outside any window, or an object of another kind, ends as null and answers
    // false.
    const QQuickWindow *window = qobject_cast<QQuickWindow *>(windowOrItem);
    if (auto *item = qobject_cast<QQuickItem *>(windowOrItem))
        window = item->window();
    return window && QQuickTest::qIsPolishScheduled(window);
}

} // namespace tavix::standin
