// Custom actions: a library's entry (from the Binary table, type 1, or an
// installed file, 17), a program (from the Binary table, 2; an installed
// file, 18; a folder and command line, 34; a property naming it, 50), an
// error (19) and a property set (51). A library runs in this process and is
// handed a session handle of its own; in the script that handle reads only
// CustomActionData, ProductCode and UserSID.
#include "products.h"
#include "session.h"

#include "qvwin/drive_path.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qvmsi
{
namespace
{

namespace fs = std::filesystem;

using Entry = UINT (*)(MSIHANDLE);

// A Binary row's bytes written to C:\Windows\Installer as a temporary file;
// its drive path, removed by the caller.
bool extract_binary(Session &s, const std::string &key, const char *extension, std::string &drivePath,
                    std::string &hostPath)
{
    std::vector<Record> rows;
    if (query(*s.db, "SELECT `Data` FROM `Binary` WHERE `Name`=?", {key}, rows) != ERROR_SUCCESS ||
        rows.empty())
        return false;
    static int counter = 0;
    std::string name = "MSI" + std::to_string(getpid()) + "_" + std::to_string(++counter) + extension;
    drivePath = "C:\\Windows\\Installer\\" + name;
    DWORD error = 0;
    std::string dir = qvwin::host_path("C:\\Windows\\Installer", false, error);
    if (dir.empty()) {
        std::string windows = qvwin::host_path("C:\\Windows", false, error);
        if (windows.empty())
            return false;
        dir = windows + "/Installer";
        std::error_code ec;
        fs::create_directories(dir, ec);
    }
    hostPath = dir + "/" + name;
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    const std::string &bytes = rows[0].fields[1].text;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::error_code ec;
    fs::permissions(hostPath, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    return static_cast<bool>(out);
}

UINT call_library(Session &s, const std::string &drivePath, const std::string &entry, const CustomAction &ca,
                  const std::string &data, int phase)
{
    HMODULE module = LoadLibraryA(drivePath.c_str());
    if (!module) {
        s.log("Error 1723. A DLL required for this install to complete could not be run. Action " + ca.name +
              ", entry: " + entry + ", library: " + drivePath);
        return ERROR_INSTALL_FAILURE;
    }
    auto fn = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, entry.c_str())));
    if (!fn) {
        FreeLibrary(module);
        s.log("Error 1723. Action " + ca.name + ": the library has no entry " + entry + ".");
        return ERROR_INSTALL_FAILURE;
    }
    auto h = std::make_shared<SessionHandle>();
    h->session = &s;
    h->custom_action_data = data;
    h->phase = phase;
    MSIHANDLE handle = handle_insert(h);
    int saved = s.phase;
    s.phase = phase;
    UINT rc = fn(handle);
    s.phase = saved;
    handle_close(handle);
    FreeLibrary(module);
    return rc;
}

UINT run_program(Session &s, const std::string &commandLine, const CustomAction &ca)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = commandLine;
    s.log("Action " + ca.name + " runs: " + line);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
        s.log("Error 1721. A program required for this install could not be run. Action " + ca.name +
              ", command line: " + commandLine);
        return ERROR_INSTALL_FAILURE;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0 && !(ca.type & 0x40)) {
        s.log("Error 1722. A program run as part of the setup did not finish as expected. Action " + ca.name +
              ", exit code " + std::to_string(code));
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

std::string in_quotes(const std::string &path)
{
    return "\"" + path + "\"";
}

} // namespace

UINT Session::run_custom(const CustomAction &ca, const std::string &data, int runPhase)
{
    const int base = ca.type & 0x3F;
    std::string target = format(ca.target);
    UINT rc = ERROR_SUCCESS;
    std::string drivePath, hostPath;
    switch (base) {
    case 1: // library from the Binary table
        if (!extract_binary(*this, ca.source, ".dll", drivePath, hostPath)) {
            log("Error 1723. Action " + ca.name + ": no Binary row " + ca.source + ".");
            return ERROR_INSTALL_FAILURE;
        }
        rc = call_library(*this, drivePath, ca.target, ca, data, runPhase);
        break;
    case 17: // library installed by the package
        rc = call_library(*this, format("[#" + ca.source + "]"), ca.target, ca, data, runPhase);
        break;
    case 2: // program from the Binary table
        if (!extract_binary(*this, ca.source, ".exe", drivePath, hostPath)) {
            log("Error 1721. Action " + ca.name + ": no Binary row " + ca.source + ".");
            return ERROR_INSTALL_FAILURE;
        }
        rc = run_program(*this, in_quotes(drivePath) + (target.empty() ? "" : " " + target), ca);
        break;
    case 18: // program installed by the package
        rc = run_program(
            *this, in_quotes(format("[#" + ca.source + "]")) + (target.empty() ? "" : " " + target), ca);
        break;
    case 34: // a command line run in a folder
        rc = run_program(*this, target, ca);
        break;
    case 50: // the program a property names
        rc = run_program(*this, in_quotes(property(ca.source)) + (target.empty() ? "" : " " + target), ca);
        break;
    case 19: { // an error: the installation ends with its text
        std::vector<Record> rows;
        if (!target.empty() && std::isdigit(static_cast<unsigned char>(target[0])))
            query(*db, "SELECT `Message` FROM `Error` WHERE `Error`=?", {target}, rows);
        log("Error: " + (rows.empty() ? target : format(rows[0].text(1))));
        return ERROR_INSTALL_FAILURE;
    }
    case 51: // a property set
        set_property(format(ca.source), target);
        return ERROR_SUCCESS;
    default:
        log("Error 2721. Custom action " + ca.name +
            " is of a type this installer does not run: " + std::to_string(ca.type));
        return ERROR_INSTALL_FAILURE;
    }
    if (!hostPath.empty()) {
        std::error_code ec;
        fs::remove(hostPath, ec);
    }
    if (ca.type & 0x40)
        return ERROR_SUCCESS; // its result is ignored
    if (rc == ERROR_INSTALL_USEREXIT)
        cancelled = true;
    return rc;
}

} // namespace qvmsi
