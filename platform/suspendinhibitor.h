#pragma once

#include <QObject>

// Keeps the machine and its display awake for as long as the object exists.
class SuspendInhibitor : public QObject
{
    Q_OBJECT

public:
    ~SuspendInhibitor() override;

protected:
    explicit SuspendInhibitor(QObject *parent = nullptr);
};

// A new inhibitor for this platform, owned by the caller, which deletes it to
// let the machine sleep again.
SuspendInhibitor *CreateSuspendInhibitor();
