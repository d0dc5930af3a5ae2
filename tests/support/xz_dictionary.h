#pragma once

// A real xz stream made to ask for another dictionary, as a crafted file would.
#include <QByteArray>

#include <lzma.h>

namespace tavix::testing {

// Rewrites the LZMA2 dictionary size in the stream's first block header and the header's
// CRC32: the data stays valid, only the memory it asks for changes. `code` is the header's
// one-byte form: 33 is 384 MiB, 37 is 1.5 GiB, 40 is 4 GiB. Empty when the first block is not
// a lone LZMA2 filter.
inline QByteArray withDictionaryCode(QByteArray xz, quint8 code)
{
    const qsizetype header = 12; // after the stream header
    if (xz.size() < header + 8)
        return {};
    const qsizetype size = (quint8(xz[header]) + 1) * 4;
    const quint8 flags = quint8(xz[header + 1]);
    if ((flags & 0x03) != 0 || xz.size() < header + size)
        return {};
    qsizetype pos = header + 2;
    const auto skipVli = [&xz, &pos] {
        while (quint8(xz[pos++]) & 0x80) {
        }
    };
    if (flags & 0x40)
        skipVli(); // compressed size
    if (flags & 0x80)
        skipVli(); // uncompressed size
    if (xz[pos] != 0x21 || xz[pos + 1] != 0x01)
        return {};
    xz[pos + 2] = char(code);
    const quint32 crc = lzma_crc32(reinterpret_cast<const uint8_t *>(xz.constData() + header), size_t(size - 4), 0);
    for (int i = 0; i < 4; ++i)
        xz[header + size - 4 + i] = char(crc >> (8 * i));
    return xz;
}

} // namespace tavix::testing
