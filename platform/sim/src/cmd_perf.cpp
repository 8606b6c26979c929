// simctl perf [DIR]: the performance counters the machine's provider
// processes publish: each process's counter sets with their instances and
// the instances' counter values.
#include "command.h"

#include "qv/machine.h"
#include "qv/perf_file.h"

#include <filesystem>
#include <iostream>

namespace simctl
{
namespace
{

// Prints a snapshot of performance counters as nested text, from process to set to instance to
// value. run_perf settles the machine directory, makes it the process-wide one, and then walks the
// views that qv::perf::read_all returns. That call takes no directory, so the choice has to come
// before it.
int run_perf(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("perf", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.empty() ? std::string() : invocation.args[0]);
    std::error_code ec;
    // The error_code form keeps a path that cannot be examined from throwing; it is reported like
    // a missing directory.
    if (!std::filesystem::is_directory(dir, ec)) {
        report_error("perf", "machine directory " + dir + " does not exist");
        return kExitFailed;
    }
    qv::set_machine_dir(dir);
    std::vector<qv::perf::ProcessView> processes = qv::perf::read_all();
    // Having no provider is not a failure: the loop below does nothing and the exit status is
    // still 0.
    if (processes.empty())
        std::cout << "no counter provider runs\n";
    for (const qv::perf::ProcessView &process : processes) {
        std::cout << "process " << process.pid << "\n";
        for (const qv::perf::SetView &set : process.sets) {
            std::cout << "  set " << set.guid << " provider " << set.provider << " counters "
                      << set.counterCount << " instances " << set.instances.size() << "\n";
            for (const qv::perf::InstanceView &instance : set.instances) {
                std::cout << "    instance " << instance.id << " \"" << instance.name << "\"\n";
                for (const auto &[id, value] : instance.values)
                    std::cout << "      " << id << " = " << value << "\n";
            }
        }
    }
    // Flushing first makes a failed write show in the stream state, so output lost to a full disk
    // ends in status 1.
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailed;
}

} // namespace

extern const Command perf_command = {
    "perf", "[DIR]", "print the performance counters of the machine's provider processes", run_perf, false,
};

} // namespace simctl
