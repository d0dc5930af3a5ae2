#pragma once

#include "unique_fd.h"

#include <QDBusConnection>
#include <QString>

namespace olvn_obrel {

// Asks UDisks2 to open a block device for reading and writing and to hand the descriptor
// over D-Bus. UDisks2 asks polkit, which shows the system's authorisation prompt when the
// user's rights need it.
class UDisksBlockOpener {
public:
    enum class Outcome {
        Opened,
        NotAuthorized, // polkit refused, without a prompt or after a wrong answer
        Dismissed,     // the user dismissed the prompt
        Failed,
    };

    struct Result {
        Outcome outcome = Outcome::Failed;
        UniqueFd fd;   // valid when Opened
        QString error; // the D-Bus error name and text, or what went wrong
        // What went wrong as an errno value, where it is known: EACCES refused,
        // ECANCELED dismissed, EBUSY the device in use; 0 otherwise.
        int errorNumber = 0;
    };

    // The prompt waits for the user, so the open call's time limit is generous.
    static constexpr int kDefaultCallTimeoutMs = 5 * 60 * 1000;

    explicit UDisksBlockOpener(QDBusConnection bus, int callTimeoutMs = kDefaultCallTimeoutMs);

    // The descriptor returned is read-write, claimed exclusively, and checked to be the
    // block device that `devicePath` names.
    Result openReadWrite(const QString &devicePath) const;

private:
    QDBusConnection m_bus;
    int m_callTimeoutMs;
};

} // namespace olvn_obrel
