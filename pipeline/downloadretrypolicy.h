#pragma once

#include <ctime>

// Which broken transfers the download loop tries again, and how: a dropped or
// timed-out connection always (only a cancel stops it), an HTTP/2 or receive
// failure while bytes still arrive, an SSL connect error once. HTTP/2 that fails
// a third time and an SSL connect error switch the transfer to HTTP/1.1; a
// failure within 4 seconds of the previous one waits 5 seconds first.
class DownloadRetryPolicy
{
public:
    static constexpr int kHttp2FailureLimit = 3;
    static constexpr int kBackOffMs = 5000;
    static constexpr time_t kQuickFailureSeconds = 4;

    struct Retry {
        bool http2Failure = false; // counted among the HTTP/2 failures
        int http2Failures = 0; // the count, this failure included
        bool fallBackToHttp11 = false;
        bool sslConnectRetry = false;
        int sleepMs = 0;
    };

    // `code` is libcurl's result; `progressed` says whether any byte was accepted
    // since the current attempt began.
    bool shouldRetry(int code, bool progressed) const;

    // Plans the retry of a failure that shouldRetry() accepted. `lastFailureTime`
    // is 0 before the first failure, so the first one never waits.
    Retry planRetry(int code, time_t now, time_t lastFailureTime);

    int http2Failures() const { return m_http2Failures; }

private:
    int m_http2Failures = 0;
    bool m_sslConnectRetried = false;
};
