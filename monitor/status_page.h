// The status page of /: plain HTML and a little script, no build step and
// no request but to its own endpoint. It lists the destinations with their
// figures and draws each one's backlog over the last minutes from the
// status JSON embedded in it, then fetches /status every 2 seconds.
#ifndef MONITOR_STATUS_PAGE_H
#define MONITOR_STATUS_PAGE_H

#include <string>

// The page with statusJson (StatusJson's text) as its first data.
std::string StatusPage(const std::string &statusJson);

#endif
