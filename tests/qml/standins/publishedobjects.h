#pragma once

#include <QObject>
#include <QPointer>
#include <QTranslator>

class QQmlEngine;

namespace tavix::standin {

// Publishes to an engine's root context what the application publishes, under
// the same names: stand-ins for imageWriter, apiClient and updateDownloader,
// whose states the tests script; the real list models and the real
// driveListModel, whose disks come from "driveSnapshots" (DriveSnapshotFeed);
// and the strings appName and appVersion. It is published itself as
// "testSupport" to start over or switch language.
class PublishedObjects : public QObject
{
    Q_OBJECT

public:
    explicit PublishedObjects(QQmlEngine *engine);
    ~PublishedObjects() override;

    // Fresh published objects in their initial state, in the source language.
    Q_INVOKABLE void reset();

    // Installs ":/i18n/tavixobrel_<locale>" as the application does at start-up
    // (an empty name removes the catalogue) and translates the engine's
    // bindings again. Returns whether a catalogue is installed.
    Q_INVOKABLE bool setLanguage(const QString &locale);

    // A key press and release delivered to the given window, which need not
    // be the test's own (TestCase.keyClick() only reaches that one). Needs a
    // QApplication, as the application makes.
    Q_INVOKABLE void keyClick(QObject *window, int key);

    // Whether an item of the window (given itself or by one of its items)
    // still has to be laid out: false once every layout has placed its items.
    Q_INVOKABLE bool isPolishScheduled(QObject *windowOrItem) const;

Q_SIGNALS:
    void wasReset();

private:
    void publish();

    QQmlEngine *m_engine;
    QTranslator m_translator;
    bool m_translatorInstalled = false;
    QList<QPointer<QObject>> m_objects;
};

} // namespace tavix::standin
