/*
 * Starts a DownloadThread, keeps the caller's event loop turning until the thread finishes or the
 * time limit passes, and returns the counts and messages that its signals delivered.
 */
#pragma once

// Runs a worker to its end and records what it reported, on the test's thread.
#include "downloadthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSettings>
#include <QStringList>
#include <QTest>

struct WorkerOutcome {
    int successes = 0;
    QStringList errors;
    QStringList statuses;
    bool finished = false;
};

inline WorkerOutcome runWorker(DownloadThread &worker, int timeoutMs = 120000)
{
    WorkerOutcome outcome;
    // This receiver lives on the calling thread, so signals emitted on the worker thread are
    // queued and the lambdas run while events are processed here. It is declared after outcome and
    // therefore disconnects them before outcome goes away.
    QObject context;
    QObject::connect(&worker, &DownloadThread::success, &context, [&outcome] { ++outcome.successes; });
    QObject::connect(&worker, &DownloadThread::error, &context, [&outcome](const QString &m) { outcome.errors << m; });
    QObject::connect(&worker, &DownloadThread::preparationStatusUpdate, &context,
                     [&outcome](const QString &m) { outcome.statuses << m; });
    worker.start();
    QDeadlineTimer deadline(timeoutMs);
    while (!worker.isFinished() && !deadline.hasExpired())
        QTest::qWait(20);
    outcome.finished = worker.wait(QDeadlineTimer(1000));
    // Deliver the queued end signals.
    QCoreApplication::processEvents();
    QTest::qWait(20);
    return outcome;
}

inline void setEjectAfterWrite(bool eject)
{
    QSettings().setValue(QStringLiteral("eject"), eject);
}
