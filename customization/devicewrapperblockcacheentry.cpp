/*
 * Allocates a block aligned to its own size and releases it with free(); its bytes start out
 * undefined, so the user must fill them.
 */
#include "devicewrapperblockcacheentry.h"

#include <cstdlib>
#include <new>

DeviceWrapperBlockCacheEntry::DeviceWrapperBlockCacheEntry(QObject *parent, size_t blocksize)
    : QObject(parent)
    , block(static_cast<char *>(std::aligned_alloc(blocksize, blocksize)))
{
    if (!block)
        throw std::bad_alloc();
}

DeviceWrapperBlockCacheEntry::~DeviceWrapperBlockCacheEntry()
{
    std::free(block);
}
