// SetupDiGetClassDevs over 1,000 root devices with three property reads of
// each (description, hardware ids, service), against the floor: opening each
// device's Enum key and reading the same three values with RegQueryValueEx.
// A machine of its own in a temporary directory; nothing runs.
//
//   platform_setup_class_devs_bench [DEVICES] [ROUNDS]
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/setupapi.h"
#include "qvwin/winreg.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

// The same class GUID that make_devices writes as the ClassGUID string of every device. The two
// must stay equal, since the device set is filtered by this one.
const GUID kSystem = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The native spelling of the key that registry_pass opens under HKEY_LOCAL_MACHINE; change both
// together, or the floor finds no devices.
const std::string kEnum = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\Root\\QVBENCH";

// Pads to at least four digits, so 7 gives "0007" and 12345 stays "12345". make_devices and
// registry_pass both name keys with it, and 16 bytes hold any int.
std::string number(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d", i);
    return text;
}

bool make_devices(const std::string &dir, int devices)
{
    std::ofstream(dir + "/machine.json") << "{\"name\": \"BENCH\"}\n";
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::open(dir, r) != qv::reg::Status::ok)
        return false;
    // The whole batch is one atomic step, and the lambda's status comes back through it, so one
    // failed device makes the function return false without reaching the flush.
    qv::reg::Status s = r->atomically([&] {
        for (int i = 0; i < devices; ++i) {
            std::string key = kEnum + "\\" + number(i);
            qv::reg::Status st = r->create_key_path(key);
            // Each write runs only while st is still ok, so st keeps the first failure.
            if (st == qv::reg::Status::ok)
                st = r->set_string(key, "ClassGUID", "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
            if (st == qv::reg::Status::ok)
                st = r->set_string(key, "DeviceDesc", "Benchmark device " + number(i));
            if (st == qv::reg::Status::ok)
                st = r->set_multi_string(key, "HardwareID", {"Root\\QVBENCH", "QVBENCH"});
            if (st == qv::reg::Status::ok)
                st = r->set_string(key, "Service", "qvbench");
            if (st != qv::reg::Status::ok)
                return st;
        }
        return qv::reg::Status::ok;
    });
    return s == qv::reg::Status::ok && r->flush() == qv::reg::Status::ok;
}

// One pass of the device installation functions; the devices it read.
int class_devs_pass()
{
    // Without DIGCF_ALLCLASSES the GUID selects the devices, and without DIGCF_PRESENT those that
    // exist only as registry keys are not left out.
    HDEVINFO set = SetupDiGetClassDevsA(&kSystem, nullptr, nullptr, 0);
    if (set == INVALID_DEVINFO_HANDLE_VALUE)
        return -1;
    // SetupDiEnumDeviceInfo requires the structure's size to be set before the call.
    SP_DEVINFO_DATA data{sizeof data, {}, 0, 0};
    int read = 0;
    BYTE buffer[512];
    // Any false return ends the loop, the end of the set or a failure alike; a failure shows up as
    // a count below the number of devices.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        bool ok = true;
        for (DWORD property : {SPDRP_DEVICEDESC, SPDRP_HARDWAREID, SPDRP_SERVICE})
            ok = ok && SetupDiGetDeviceRegistryPropertyA(set, &data, property, nullptr, buffer, sizeof buffer,
                                                         nullptr);
        // Adds 1 only when all three properties were read.
        read += ok;
    }
    SetupDiDestroyDeviceInfoList(set);
    return read;
}

// One pass of the floor: the same values straight from the registry.
int registry_pass(int devices)
{
    int read = 0;
    BYTE buffer[512];
    for (int i = 0; i < devices; ++i) {
        HKEY key = nullptr;
        std::string path = "SYSTEM\\CurrentControlSet\\Enum\\Root\\QVBENCH\\" + number(i);
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        bool ok = true;
        for (const char *value : {"DeviceDesc", "HardwareID", "Service"}) {
            // RegQueryValueExA overwrites size with the length of the data, so it has to be reset
            // to the full buffer for each value.
            DWORD size = sizeof buffer, type = 0;
            ok = ok && RegQueryValueExA(key, value, nullptr, &type, buffer, &size) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        read += ok;
    }
    return read;
}

// The mean wall time of a pass, not a median. It divides by rounds, which main keeps at 1 or more.
template <typename F> double milliseconds_each(int rounds, F &&pass)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        pass();
    std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / rounds;
}

} // namespace

int main(int argc, char **argv)
{
    // atoi yields 0 for text that is no number, so "abc" and "-5" both become 1.
    int devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char tmpl[] = "/tmp/qv-setup-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    int status = 1;
    if (!make_devices(dir, devices)) {
        std::fprintf(stderr, "class_devs_bench: cannot make the devices in %s\n", dir.c_str());
    } else {
        qv::set_machine_dir(dir);
        // An untimed pass of each side comes first: times are compared only if both read every
        // device, and a -1 from class_devs_pass fails this check too.
        int seen = class_devs_pass(), floor = registry_pass(devices);
        if (seen != devices || floor != devices) {
            std::fprintf(stderr, "class_devs_bench: read %d and %d of %d devices\n", seen, floor, devices);
        } else {
            double setup = milliseconds_each(rounds, class_devs_pass);
            double reg = milliseconds_each(rounds, [&] { return registry_pass(devices); });
            std::printf("SetupDiGetClassDevs + 3 properties of %d root devices: %.2f ms\n", devices, setup);
            std::printf("RegOpenKeyEx + 3 RegQueryValueEx of the same devices:  %.2f ms\n", reg);
            // With 30 ms against 10 ms this prints 3.00.
            std::printf("ratio: %.2f\n", setup / reg);
            status = 0;
        }
    }
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so the exit status
    // stands.
    std::filesystem::remove_all(dir, ec);
    return status;
}
