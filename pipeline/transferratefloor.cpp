/*
 * Measures the average rate over a sliding window from a queue of samples, which restart() seeds
 * and keepsUp() extends and trims.
 */
#include "transferratefloor.h"

#include <algorithm>

TransferRateFloor::TransferRateFloor(qint64 minimumBytesPerSecond, qint64 windowMs)
    : m_minimumBytesPerSecond(minimumBytesPerSecond)
    , m_windowMs(std::max<qint64>(1, windowMs))
{
    restart(0, 0);
}

void TransferRateFloor::restart(qint64 nowMs, qint64 bytes)
{
    m_samples.clear();
    m_samples.emplace_back(nowMs, bytes);
}

bool TransferRateFloor::keepsUp(qint64 nowMs, qint64 bytes)
{
    if (m_minimumBytesPerSecond <= 0)
        return true;
    // With a 16000 ms window, calls closer than 1000 ms to the newest sample store nothing, which
    // bounds the queue.
    if (nowMs - m_samples.back().first >= m_windowMs / 16)
        m_samples.emplace_back(nowMs, bytes);
    // Keep the newest sample that is a whole window old: the window's start.
    const qint64 windowStart = nowMs - m_windowMs;
    // Stopping at one sample keeps front() valid.
    while (m_samples.size() > 1 && m_samples[1].first <= windowStart)
        m_samples.pop_front();
    const auto &[startMs, startBytes] = m_samples.front();
    if (startMs > windowStart)
        return true; // less than a window measured yet
    const qint64 spanMs = nowMs - startMs;
    return (bytes - startBytes) * 1000 >= m_minimumBytesPerSecond * spanMs;
}
