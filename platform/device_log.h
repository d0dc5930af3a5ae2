#pragma once

#include <sstream>
#include <string>

namespace olvn_obrel {

// The device layer's two log roads: lines printed on standard output (each ended and
// flushed), and lines that go only to g_logCallback (dropped while it is empty).
void printLine(const std::string &line);
void sendToLogSink(const std::string &line);

// Joins the pieces of a log line, each written as a stream would write it.
template<class... Pieces>
std::string logText(const Pieces &...pieces)
{
    std::ostringstream text;
    (text << ... << pieces);
    return text.str();
}

} // namespace olvn_obrel
