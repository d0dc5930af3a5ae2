#pragma once

#include <QFuture>
#include <QPromise>
#include <QtGlobal>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class AcceleratedCryptographicHash;

// The hashing stage of a write or a read-back: blocks are added to one digest
// in the order they were handed in, on the thread that runs run(), while the
// caller goes on producing, writing or reading the next ones. Each block's
// `hashed` callable runs on that thread right after its bytes went into the
// digest, so buffers come back in the order they were handed in.
//
// The caller keeps a block's bytes unchanged until its `hashed` has run. At most
// `capacity` blocks wait at a time; add() waits for room beyond that. Only one
// thread adds blocks and waits; the stage runs on a thread of its own, so a
// long write never holds a pool thread that others wait for.
class BlockHasher
{
public:
    // What takes in each block's bytes, in order; it may throw to refuse one.
    using Absorb = std::function<void(const char *data, size_t length)>;

    BlockHasher(AcceleratedCryptographicHash &digest, size_t capacity);
    BlockHasher(Absorb absorb, size_t capacity);
    // Finishes the stage and waits for it, so no block outlives the object.
    ~BlockHasher();

    BlockHasher(const BlockHasher &) = delete;
    BlockHasher &operator=(const BlockHasher &) = delete;

    // Queues a block; returns the milliseconds it waited for room.
    qint64 add(const char *data, size_t length, std::function<void()> hashed);

    // Waits until at most `blocks` blocks are queued or being hashed; returns
    // the milliseconds waited. With 0: until every block added so far was hashed.
    qint64 waitUntilPendingAtMost(size_t blocks);
    bool isHashed() const;

    // Starts the stage; the future ends after finish(), once every block was
    // hashed.
    QFuture<void> start();
    // No more blocks will come; returns the milliseconds waited until the
    // stage had hashed what it still held and ended.
    qint64 finish();

    // The digest refused a block: it no longer covers every byte, so it
    // cannot match any expected value.
    bool failed() const;

private:
    void run();

    struct Block {
        const char *data;
        size_t length;
        std::function<void()> hashed;
    };

    Absorb _absorb;
    const size_t _capacity;
    mutable std::mutex _mutex;
    std::condition_variable _blockAdded;
    std::condition_variable _blockHashed;
    std::deque<Block> _queue;
    // Blocks taken off the queue and not yet through the digest.
    size_t _hashing = 0;
    bool _finished = false;
    bool _failed = false;
    QPromise<void> _promise;
    std::thread _thread;
    bool _started = false;
};
