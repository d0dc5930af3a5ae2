// A blocking system call under the disk operations' time limit: an answer in
// time is returned, a call that hangs gives none at the deadline and finishes
// later on its own without touching the caller's (by then gone) stack.

#include "deadlinecall.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace olvn_obrel;
using namespace std::chrono_literals;

class TestDeadlineCall : public QObject
{
    Q_OBJECT

private slots:
    void returnsTheAnswerInTime();
    void hungCallGivesNoAnswerAndFinishesDetached();
};

void TestDeadlineCall::returnsTheAnswerInTime()
{
    QCOMPARE(CallBeforeDeadline([] { return EBUSY; }, std::chrono::steady_clock::now() + 5s), std::optional<int>(EBUSY));
    QCOMPARE(CallBeforeDeadline([] { return 0; }, std::chrono::steady_clock::now() - 1ms), std::nullopt);
}

void TestDeadlineCall::hungCallGivesNoAnswerAndFinishesDetached()
{
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    auto finished = std::make_shared<std::atomic<bool>>(false);

    QElapsedTimer timer;
    timer.start();
    {
        // A read nobody answers stands in for an unmount that hangs.
        const int readEnd = ends[0];
        const std::optional<int> answer = CallBeforeDeadline([readEnd, finished] {
            char byte = 0;
            const ssize_t got = ::read(readEnd, &byte, 1);
            finished->store(true);
            return got == 1 ? 0 : errno;
        }, std::chrono::steady_clock::now() + 300ms);
        QCOMPARE(answer, std::nullopt);
    }
    QVERIFY(timer.elapsed() >= 250);
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(!finished->load());

    QCOMPARE(::write(ends[1], "x", 1), ssize_t(1));
    QTRY_VERIFY(finished->load());
    ::close(ends[0]);
    ::close(ends[1]);
}

QTEST_GUILESS_MAIN(TestDeadlineCall)
#include "test_deadlinecall.moc"
