// How the machine's tools start headless Chromium: no background networking
// (the machine's network is closed), a fresh profile, and --no-sandbox only
// for root, whom Chromium refuses otherwise.
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

namespace qv
{

inline std::vector<std::string> headless_browser_flags(const std::string &profile)
{
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--window-size=1024,700",
                                      "--user-data-dir=" + profile};
    if (geteuid() == 0)
        flags.push_back("--no-sandbox");
    return flags;
}

} // namespace qv
