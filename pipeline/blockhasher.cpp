/*
 * Passes blocks through one digest on a separate thread, fed by a bounded queue. add() queues a
 * block; run() takes it off, absorbs it outside the lock and then calls its callback. The queue,
 * _hashing, _finished and _failed are shared under _mutex, with one condition variable for each
 * direction. start() launches the thread, and finish() lets it drain the queue before joining it.
 */
#include "blockhasher.h"

#include "acceleratedcryptographichash.h"

#include <QDebug>
#include <QElapsedTimer>

#include <exception>

BlockHasher::BlockHasher(AcceleratedCryptographicHash &digest, size_t capacity)
    : BlockHasher([&digest](const char *data, size_t length) { digest.addData(data, length); }, capacity)
{
}

// A capacity of 0 becomes 1, because add() waits for _queue.size() < _capacity, which 0 could
// never satisfy.
BlockHasher::BlockHasher(Absorb absorb, size_t capacity)
    : _absorb(std::move(absorb))
    , _capacity(capacity > 0 ? capacity : 1)
{
}

BlockHasher::~BlockHasher()
{
    finish();
}

qint64 BlockHasher::add(const char *data, size_t length, std::function<void()> hashed)
{
    std::unique_lock lock(_mutex);
    qint64 waited = 0;
    if (_queue.size() >= _capacity) {
        QElapsedTimer timer;
        timer.start();
        _blockHashed.wait(lock, [this] { return _queue.size() < _capacity; });
        waited = timer.elapsed();
    }
    _queue.push_back(Block{data, length, std::move(hashed)});
    _blockAdded.notify_one();
    return waited;
}

qint64 BlockHasher::waitUntilPendingAtMost(size_t blocks)
{
    std::unique_lock lock(_mutex);
    // Counts the block in the digest too: with two queued and one being hashed, a limit of 1 waits
    // until two are through.
    const auto done = [this, blocks] { return _queue.size() + _hashing <= blocks; };
    if (done())
        return 0;
    QElapsedTimer timer;
    timer.start();
    _blockHashed.wait(lock, done);
    return timer.elapsed();
}

bool BlockHasher::isHashed() const
{
    std::lock_guard lock(_mutex);
    return _queue.empty() && _hashing == 0;
}

void BlockHasher::run()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _blockAdded.wait(lock, [this] { return !_queue.empty() || _finished; });
        if (_queue.empty())
            return;
        Block block = std::move(_queue.front());
        _queue.pop_front();
        ++_hashing;
        // After a refusal later blocks bypass the digest, but their callbacks still run, so
        // buffers keep coming back.
        const bool skip = _failed;
        lock.unlock();
        // Room in the queue as soon as the block is taken: the producer can queue
        // the next one while this one is hashed.
        _blockHashed.notify_all();
        bool refused = false;
        if (!skip) {
            try {
                _absorb(block.data, block.length);
            } catch (const std::exception &e) {
                qWarning() << "Hashing stage:" << e.what();
                refused = true;
            }
        }
        if (block.hashed)
            block.hashed();
        // _hashing drops only after the callback returned, so a waiter that sees nothing pending
        // knows the callbacks have run too.
        lock.lock();
        _failed = _failed || refused;
        --_hashing;
        _blockHashed.notify_all();
    }
}

QFuture<void> BlockHasher::start()
{
    if (!_started) {
        _started = true;
        _promise.start();
        _thread = std::thread([this] {
            run();
            _promise.finish();
        });
    }
    return _promise.future();
}

qint64 BlockHasher::finish()
{
    {
        // Released before the join below: run() needs this mutex to see _finished and end.
        std::lock_guard lock(_mutex);
        _finished = true;
        _blockAdded.notify_all();
    }
    QElapsedTimer timer;
    timer.start();
    if (!_started) {
        // Never started: what was queued is hashed here, so every `hashed` runs.
        run();
        return timer.elapsed();
    }
    // A repeated call, such as the destructor's after an explicit finish(), finds the thread
    // already joined.
    if (!_thread.joinable())
        return 0;
    _thread.join();
    return timer.elapsed();
}

bool BlockHasher::failed() const
{
    std::lock_guard lock(_mutex);
    return _failed;
}
