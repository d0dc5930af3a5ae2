/*
 * Holds the one settings object of the process and runs curl_global_init() a single time, even
 * when several threads ask at once.
 */
#include "curlnetworkconfig.h"

#include <QDebug>

#include <atomic>
#include <mutex>

#include <curl/curl.h>

namespace {
std::atomic<bool> s_initialized{false};
std::mutex s_initMutex;
}

CurlNetworkConfig &CurlNetworkConfig::instance()
{
    static CurlNetworkConfig config;
    return config;
}

void CurlNetworkConfig::ensureInitialized()
{
    if (s_initialized.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(s_initMutex);
    // Another thread may have finished the initialisation while this one waited for the lock; the
    // mutex already orders the read, so relaxed is enough.
    if (s_initialized.load(std::memory_order_relaxed))
        return;
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK)
        qWarning() << "curl_global_init failed:" << curl_easy_strerror(code);
    else
        qDebug() << "libcurl initialized globally";
    // A failure is not retried: later transfers report their own errors.
    s_initialized.store(true, std::memory_order_release);
}
