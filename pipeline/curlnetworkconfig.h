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

private:
    CurlNetworkConfig() = default;
};
