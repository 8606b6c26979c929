// The system environment of a machine and the folders it names.
#include "machine_environment.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace simctl
{
namespace
{

namespace reg = qv::reg;

const std::string kEnvironment =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct Variable {
    const char *name;
    const char *value;
    uint32_t type;
};

// References such as %SystemRoot% are stored as they stand with type REG_EXPAND_SZ;
// enter_machine_environment resolves them when it reads the values back.
const Variable kVariables[] = {
    {"ComSpec", "%SystemRoot%\\system32\\cmd.exe", REG_EXPAND_SZ},
    {"NUMBER_OF_PROCESSORS", "2", REG_SZ},
    {"OS", "Windows_NT", REG_SZ},
    {"Path", "%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem", REG_EXPAND_SZ},
    {"PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC", REG_SZ},
    {"PROCESSOR_ARCHITECTURE", "AMD64", REG_SZ},
    {"TEMP", "%SystemRoot%\\TEMP", REG_EXPAND_SZ},
    {"TMP", "%SystemRoot%\\TEMP", REG_EXPAND_SZ},
    {"windir", "%SystemRoot%", REG_EXPAND_SZ},
};

const char *const kFolders[] = {
    "Windows/Temp", "Windows/Installer", "Windows/Help", "Windows/Cluster", "Windows/INF", "ProgramData",
};

} // namespace

bool install_environment(const std::string &machine, reg::Registry &r, std::string &error)
{
    std::error_code ec;
    for (const char *folder : kFolders) {
        // Folders that already exist are no error here, so running this again on the same machine
        // gets past this step.
        std::filesystem::create_directories(std::filesystem::path(machine) / "fs/C" / folder, ec);
        if (ec) {
            error = std::string("cannot create C:\\") + folder + ": " + ec.message();
            return false;
        }
    }
    reg::Status s = r.create_key_path(kEnvironment);
    // The status carries through the loop: after the first failure the remaining writes and the
    // flush are skipped, and that first status is the one reported.
    for (const Variable &v : kVariables)
        if (s == reg::Status::ok)
            s = r.set_string(kEnvironment, v.name, v.value, v.type);
    if (s == reg::Status::ok)
        s = r.flush();
    if (s != reg::Status::ok)
        error = std::string("registry: Session Manager\\Environment: ") + reg::status_name(s);
    return s == reg::Status::ok;
}

bool enter_machine_environment(const std::string &machine, std::string &error)
{
    // These settings affect the whole process and are inherited by programs it starts later. They
    // are made before the registry is opened, so they stay in place even when this function fails.
    qv::set_machine_dir(machine);
    ::setenv("QV_MACHINE", machine.c_str(), 1);
    std::shared_ptr<reg::Registry> r;
    reg::Key key;
    reg::Status s = reg::Registry::open(machine, r);
    if (s == reg::Status::ok)
        s = r->open_key(kEnvironment, key);
    // Having no such registry or no Environment key means there are no variables to set; that
    // counts as success, unlike every other status.
    if (s == reg::Status::not_found)
        return true;
    if (s != reg::Status::ok) {
        error = std::string("registry: Session Manager\\Environment: ") + reg::status_name(s);
        return false;
    }
    reg::Value v;
    for (uint32_t i = 0; r->enum_value(key, i, v) == reg::Status::ok; ++i) {
        // Only string types can become environment variables; values of other types, and strings
        // that cannot be read, are passed over without failing the call.
        if (v.type != REG_SZ && v.type != REG_EXPAND_SZ)
            continue;
        std::string text;
        if (r->get_string(kEnvironment, v.name, text) != reg::Status::ok)
            continue;
        if (v.type == REG_EXPAND_SZ) {
            // The first call, with no buffer, returns the size needed; the second fills a buffer
            // of that size plus one spare byte.
            std::vector<char> expanded(ExpandEnvironmentStringsA(text.c_str(), nullptr, 0) + 1);
            ExpandEnvironmentStringsA(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
            text = expanded.data();
        }
        ::setenv(v.name.c_str(), text.c_str(), 1);
    }
    return true;
}

} // namespace simctl
