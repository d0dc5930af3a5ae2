#pragma once

#include <QByteArray>

// Process-wide libcurl settings and its one-time global initialisation.
class CurlNetworkConfig
{
public:
    static CurlNetworkConfig &instance();
    static void ensureInitialized();

    // Downloads resolve names to IPv4 addresses only.
    bool ipv4Only = false;
    // A file of certificate authorities that https downloads trust instead of the
    // system's bundle; empty keeps the system's. Nothing in the program sets it:
    // it lets a private authority (a test's, a company's) sign the image server.
    QByteArray caBundlePath;
    // A download that averages less than this over any such window ends as too slow
    // to finish: 4 KiB/s (32 kbit/s) is below what the slowest real mobile data links
    // still carry, and five minutes let a link ride out a tunnel or a cell change.
    qint64 slowTransferMinimumRate = 4096;
    qint64 slowTransferWindowMs = 5 * 60 * 1000;

private:
    CurlNetworkConfig() = default;
};
