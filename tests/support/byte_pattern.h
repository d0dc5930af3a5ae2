#pragma once

#include <QByteArray>

#include <cstdint>

// Bytes that differ from position to position and from seed to seed, so a block written to
// the wrong place or a stale block read back never matches by accident.
inline QByteArray patternBytes(qsizetype size, uint32_t seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    uint32_t state = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}
