#pragma once

#include <QtGlobal>

#include <deque>
#include <utility>

// Whether a transfer keeps to a minimum average rate over a sliding window: a
// server that trickles a few bytes a second passes every no-data guard, yet would
// keep the write open for days. Fed with the bytes received so far at moments of
// its caller's choosing (at least a few per window); judges only once a whole
// window has passed since the start.
class TransferRateFloor
{
public:
    TransferRateFloor(qint64 minimumBytesPerSecond, qint64 windowMs);

    // Starts the measure anew at `nowMs` with `bytes` received (a pause that is not
    // the server's, as the device preparation, does not count against it).
    void restart(qint64 nowMs, qint64 bytes);
    // False once the bytes of the last window, ending at `nowMs`, average less than the floor.
    bool keepsUp(qint64 nowMs, qint64 bytes);

    qint64 minimumBytesPerSecond() const { return m_minimumBytesPerSecond; }
    qint64 windowMs() const { return m_windowMs; }

private:
    qint64 m_minimumBytesPerSecond;
    qint64 m_windowMs;
    // (time, bytes), oldest first, one every sixteenth of the window at most.
    std::deque<std::pair<qint64, qint64>> m_samples;
};
