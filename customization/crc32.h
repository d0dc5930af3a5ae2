#pragma once

#include <QtGlobal>

#include <cstddef>

// The CRC-32 of the GPT and of zip and Ethernet (reflected polynomial 0xEDB88320).
quint32 crc32(const void *data, size_t size);
