// An RPC client of the product service as the host agent and the tray
// monitor are: the path counts, the texts of path events while I/O runs on
// every disk, and the counts after their change.
#pragma once

#include "../../../platform/sim/run_simctl.h"
#include "qvsvc_rpc.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpcfix
{

struct Counts {
    LONG working = -1, failed = -1;
};

inline Counts counts(handle_t binding)
{
    Counts c;
    GetVolumeHealthCounts(binding, &c.working, &c.failed);
    return c;
}

// WaitForEvent until `wanted` path texts holding `what` came or the deadline; I/O
// on every disk meanwhile lets the driver find the paths' change.
inline std::vector<std::pair<std::string, LONG>> texts_with(handle_t binding, const std::string &what,
                                                            size_t wanted, const std::string &machine)
{
    std::vector<std::pair<std::string, LONG>> found;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> done{false};
    std::thread io([&] {
        while (!done && std::chrono::steady_clock::now() < deadline)
            for (int disk = 0; disk < 6 && !done; ++disk)
                run_simctl({"io", machine, "--disk", std::to_string(disk), "--size", "64K"});
    });
    while (found.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        char text[QVSVC_RPC_TEXT_BYTES] = {};
        LONG code = 0;
        WaitForEvent(binding, text, &code);
        std::string t(text, strnlen(text, sizeof text));
        if (t.rfind("Path ", 0) == 0 && t.find(what) != std::string::npos)
            found.emplace_back(t, code);
    }
    done = true;
    io.join();
    return found;
}

// WaitForDataChange until the counts are `expected` or the deadline.
inline bool counts_become(handle_t binding, LONG working, LONG failed)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        Counts c = counts(binding);
        if (c.working == working && c.failed == failed)
            return true;
        WaitForDataChange(binding);
    }
    return false;
}

} // namespace rpcfix
