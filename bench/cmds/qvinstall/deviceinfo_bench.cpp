// qvinstall's deviceinfo over 100 and over 1,000 root devices of one
// hardware id on a booted bare machine each: milliseconds per device of both
// sizes and their ratio (1.00 when the report grows linearly with the number
// of devices).
//
//   cmds_qvinstall_deviceinfo_bench [ROUNDS]
#include "qvinstall.h"

#include "qv/machine.h"
#include "qv/registry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string kEnum = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\QVBENCH";

// Runs the tool at SIMCTL_PATH in a child process and waits for it. The result is its exit status,
// 127 when the exec fails, or -1 when a signal ended it.
int simctl(const std::vector<std::string> &args)
{
    pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv{const_cast<char *>(SIMCTL_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        // Only standard output is discarded; the tool's error messages still reach the terminal.
        dup2(devnull, 1);
        execv(SIMCTL_PATH, argv.data());
        // _exit leaves the stdio buffers copied by fork unflushed, so the parent's pending text is
        // not printed twice.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_devices(const std::string &dir, int devices)
{
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::open(dir, r) != qv::reg::Status::ok)
        return false;
    // All keys are made in one atomically call, and the first status that is not ok ends the loop
    // and becomes the result.
    qv::reg::Status s = r->atomically([&] {
        for (int i = 0; i < devices; ++i) {
            char number[16];
            // Four digits name the instances 0000 to 0099 for 100 devices and 0000 to 0999 for
            // 1,000.
            std::snprintf(number, sizeof number, "%04d", i);
            std::string key = kEnum + "\\" + number;
            qv::reg::Status st = r->create_key_path(key);
            if (st == qv::reg::Status::ok)
                st = r->set_string(key, "ClassGUID", "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
            if (st == qv::reg::Status::ok)
                st = r->set_multi_string(key, "HardwareID", {"Root\\QVBENCH"});
            if (st != qv::reg::Status::ok)
                return st;
        }
        return qv::reg::Status::ok;
    });
    // The flush has to come before the boot, which another process does from the machine's folder.
    return s == qv::reg::Status::ok && r->flush() == qv::reg::Status::ok;
}

// Milliseconds per device of one deviceinfo pass, averaged over the rounds;
// negative when the report did not cover every device.
double per_device(int devices, int rounds)
{
    char tmpl[] = "/tmp/qv-qvinstall-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string machine = dir + "/machine";
    double result = -1;
    // The order matters: the device keys go into a machine that exists but is not yet booted.
    if (simctl({"machine", "create", machine, "--no-product"}) == 0 && make_devices(machine, devices) &&
        simctl({"boot", machine}) == 0) {
        qv::set_machine_dir(machine);
        std::string words[] = {"qvinstall", "deviceinfo", "-hwid", "Root\\QVBENCH"};
        char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
        // This function runs once per size in the same process, so options parsed for the previous
        // size are cleared first.
        QvInstallResetOptions();
        CliParseOptions(4, argv, QvInstallOptionTable);
        DeviceQuery query;
        static QvInstallDeviceQueryBuffers buffers;
        QvInstallBuildDeviceQuery(&query, &buffers);
        int saved = dup(1);
        int devnull = ::open("/dev/null", O_WRONLY);
        double total = 0;
        int seen = 0;
        for (int i = 0; i < rounds; ++i) {
            // Text buffered so far goes to the real output before descriptor 1 is pointed at
            // /dev/null.
            fflush(stdout);
            dup2(devnull, 1);
            QvInstallShowContext context{};
            uint32_t code = 0;
            auto start = std::chrono::steady_clock::now();
            OxavWinInstallEnumerateDevices(&query, QvInstallShowDevice, &context, &code);
            std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
            // The report's remaining text must leave the buffer while descriptor 1 is still
            // /dev/null, or it would appear among the figures. The time is already taken, so this
            // flush is not counted.
            fflush(stdout);
            dup2(saved, 1);
            total += spent.count();
            seen = context.count;
        }
        close(devnull);
        close(saved);
        if (seen == devices)
            result = total / rounds / devices;
        else
            std::fprintf(stderr, "deviceinfo_bench: %d of %d devices reported\n", seen, devices);
        simctl({"shutdown", machine});
    }
    // With an error code, a failed removal does not throw and the figure is still returned.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // A count of 0, a negative one or text that is not a number becomes 1, which keeps the
    // division by rounds valid.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    double small = per_device(100, rounds), large = per_device(1000, rounds);
    if (small <= 0 || large <= 0) {
        std::fprintf(stderr, "deviceinfo_bench: no figure\n");
        return 1;
    }
    std::printf("deviceinfo over 100 root devices:   %.3f ms per device\n", small);
    std::printf("deviceinfo over 1,000 root devices: %.3f ms per device\n", large);
    // Quadratic growth would show here as about 10, since ten times the devices would make each
    // one ten times as costly.
    std::printf("ratio (1,000 / 100, per device): %.2f\n", large / small);
    return 0;
}
