#pragma once

#include <QString>

// Sends this process's standard output to a scratch file while it exists, so a test can read
// the lines that code under test printed. Keep test macros out of its lifetime: their
// messages would land in the capture too.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // What was printed so far, without the lines of the test framework's message handler
    // (qDebug and friends reach standard output through it).
    QString text() const;

private:
    int m_saved = -1;
    int m_file = -1;
};
