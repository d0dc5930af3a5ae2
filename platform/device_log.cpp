#include "device_log.h"

#include "file_operations.h"

#include <cstdio>

namespace olvn_obrel {

void printLine(const std::string &line)
{
    // One call per line, so lines printed from two threads do not interleave.
    const std::string ended = line + '\n';
    std::fwrite(ended.data(), 1, ended.size(), stdout);
    std::fflush(stdout);
}

void sendToLogSink(const std::string &line)
{
    if (g_logCallback)
        g_logCallback(line);
}

} // namespace olvn_obrel
