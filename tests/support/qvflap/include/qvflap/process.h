// Running the machine's tools (simctl, zarvomt and the module list writer)
// from a test or a benchmark, with their output captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvflap
{

struct ProgramRun {
    int exitCode = -1; // -1: it did not start, was killed or ran past its deadline
    std::string out, err;
};

// Runs `args[0]` (a path) with the rest of `args`, in this process's
// environment with QV_MACHINE set to `machine` (when not empty). A run past
// `deadline` is killed.
ProgramRun run_program(const std::vector<std::string> &args, const std::string &machine,
                       std::chrono::seconds deadline = std::chrono::seconds(120));

// The tools of the build tree this library was built in.
const char *simctl_path();
const char *zarvomt_path();
const char *seed_lams_path();

} // namespace qvflap
