/*
 * Sorts libcurl results into those worth another attempt and sets the terms of that attempt.
 * shouldRetry() only reads the state and planRetry() changes it, so planRetry() runs once per
 * accepted failure and after the question was asked.
 */
#include "downloadretrypolicy.h"

#include <curl/curl.h>

namespace {

bool isHttp2Failure(int code)
{
    return code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

} // namespace

bool DownloadRetryPolicy::shouldRetry(int code, bool progressed) const
{
    switch (code) {
    case CURLE_HTTP2:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
        return progressed;
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    case CURLE_SSL_CONNECT_ERROR:
        return !m_sslConnectRetried;
    default:
        return false;
    }
}

DownloadRetryPolicy::Retry DownloadRetryPolicy::planRetry(int code, time_t now, time_t lastFailureTime)
{
    Retry retry;
    if (isHttp2Failure(code)) {
        retry.http2Failure = true;
        // Tested before this failure is counted: with a limit of 3, the third one finds 2 and
        // falls back.
        retry.fallBackToHttp11 = m_http2Failures >= kHttp2FailureLimit - 1;
        ++m_http2Failures;
    }
    if (code == CURLE_SSL_CONNECT_ERROR) {
        retry.sslConnectRetry = true;
        m_sslConnectRetried = true;
    }
    retry.http2Failures = m_http2Failures;
    if (now - lastFailureTime <= kQuickFailureSeconds)
        retry.sleepMs = kBackOffMs;
    return retry;
}
