#pragma once

// Process-wide libcurl settings and its one-time global initialisation.
class CurlNetworkConfig
{
public:
    static CurlNetworkConfig &instance();
    static void ensureInitialized();

    bool ipv4Only = false;

private:
    CurlNetworkConfig() = default;
};
