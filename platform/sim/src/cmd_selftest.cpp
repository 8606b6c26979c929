// simctl selftest [DIR]: checks the platform layer on a machine directory,
// step by step, and says which step failed.
#include "command.h"
#include "selftest.h"

#include "qv/machine.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;

// Runs the platform checks in a fixed order and reports each as one line, then a summary that
// names the failures. make_machine supplies the directory, run_selftest binds this process and its
// children to it, and the registry, timer and event log steps then work on that machine. Each step
// leaves its account in the shared detail string, which print_step writes out before the next step
// overwrites it. run_selftest_child is the entry point for the second process of the registry
// step.
void print_step(const char *name, bool passed, const std::string &detail)
{
    // Flushed line by line, so the order holds next to a child's output.
    if (passed)
        std::cout << "selftest: " << name << ": " << detail << ": ok" << std::endl;
    else
        std::cout << "selftest: " << name << ": FAILED: " << detail << std::endl;
}

// With no argument it makes a fresh temporary directory; otherwise it uses the one named, creating
// it if needed. The temporary flag tells run_selftest whether the directory may be deleted
// afterwards, and detail is filled in on success as well as failure.
bool make_machine(const std::vector<std::string> &args, std::string &dir, bool &temporary,
                  std::string &detail)
{
    std::error_code ec;
    temporary = args.empty();
    if (temporary) {
        std::string pattern = (fs::temp_directory_path(ec) / "qv-selftest-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so pattern holds the real path only
        // after this call.
        if (ec || !mkdtemp(pattern.data())) {
            detail = "cannot create a temporary machine directory in " + fs::temp_directory_path(ec).string();
            return false;
        }
        dir = pattern;
        detail = "created temporary machine directory " + dir;
        return true;
    }
    // Made absolute because the path also goes to child processes through QV_MACHINE and must not
    // depend on a working directory.
    dir = fs::absolute(args[0], ec).lexically_normal().string();
    // Checked first because create_directories returns false when it has nothing to create, which
    // would read as a failure below.
    if (fs::is_directory(dir, ec)) {
        detail = "using machine directory " + dir;
        return true;
    }
    if (!fs::create_directories(dir, ec)) {
        detail = "cannot create machine directory " + dir + ": " + ec.message();
        return false;
    }
    detail = "created machine directory " + dir;
    return true;
}

int run_selftest(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("selftest", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir, detail;
    bool temporary = false;
    bool made = make_machine(invocation.args, dir, temporary, detail);
    print_step("machine", made, detail);
    if (!made) {
        std::cout << "selftest: FAILED: machine" << std::endl;
        return kExitFailed;
    }
    // This process and the children it starts belong to the new machine.
    qv::set_machine_dir(dir);
    setenv("QV_MACHINE", dir.c_str(), 1);

    struct Step {
        const char *name;
        bool passed;
    } steps[] = {{"registry", false}, {"timer", false}, {"eventlog", false}};
    // Steps run whatever the earlier ones gave, so one run names every failing step. This one also
    // gets simctl's own path.
    steps[0].passed = selftest_registry(dir, invocation.self, detail);
    print_step(steps[0].name, steps[0].passed, detail);
    steps[1].passed = selftest_timer(detail);
    print_step(steps[1].name, steps[1].passed, detail);
    steps[2].passed = selftest_eventlog(dir, detail);
    print_step(steps[2].name, steps[2].passed, detail);

    // Joins the names with commas: if the registry and event log steps fail, this reads "registry,
    // eventlog".
    std::string failed;
    for (const Step &s : steps)
        if (!s.passed)
            failed += failed.empty() ? s.name : std::string(", ") + s.name;
    if (!failed.empty()) {
        std::cout << "selftest: FAILED: " << failed << " (machine directory " << dir << " kept)" << std::endl;
        return kExitFailed;
    }
    // The extra one counts the machine step, which is not in the array: three entries give "all 4
    // steps passed".
    std::cout << "selftest: all " << std::size(steps) + 1 << " steps passed" << std::endl;
    // Only a directory made by mkdtemp is removed, and only after full success. One named by the
    // user stays even if this run created it, and a failed removal does not change the result.
    if (temporary) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return kExitOk;
}

int run_selftest_child(const Invocation &invocation)
{
    if (invocation.args.size() != 2 || invocation.args[0] != "registry") {
        report_error("selftest-child", "expects: registry DIR");
        return kExitUsage;
    }
    return selftest_registry_child(invocation.args[1]);
}

} // namespace

extern const Command selftest_command = {
    "selftest",
    "[DIR]",
    "check the platform: registry from two processes, a timer with a DPC, the event log",
    run_selftest,
    false,
};

// The last field is the hidden flag, which keeps this command out of --help while it can still be
// called by name.
extern const Command selftest_child_command = {
    "selftest-child",   "registry DIR", "the second process of selftest's registry step",
    run_selftest_child, true,
};

} // namespace simctl
