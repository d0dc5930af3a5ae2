// Prints whether this process's network namespace has a usable default route;
// run by test_networkreachability inside a namespace of its own.

#include "platformquirks.h"

#include <cstdio>

int main()
{
    std::puts(PlatformQuirks::hasNetworkConnectivity() ? "reachable" : "unreachable");
    return 0;
}
