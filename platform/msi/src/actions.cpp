// The standard actions. Those of the immediate phase work out what is to be
// done (folders, feature and component states, launch conditions); those of
// the script phase write operations into the script that InstallFinalize
// carries out, each change recorded in the journal so that a failure takes
// it back.
#include "cabinet.h"
#include "products.h"
#include "session.h"

#include "qvwin/drive_path.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>

namespace qvmsi
{
namespace
{

namespace fs = std::filesystem;

// Ends with a backslash, so a service's name is appended directly; the other key constants used
// below need a separator.
const std::string kServices = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// Gives registry text as raw bytes, terminating null included: "ab" becomes three UTF-16 units, 6
// bytes, and an empty text becomes 2 bytes. The bytes are in the machine's own order.
std::string utf16z(const std::string &text)
{
    std::u16string w = widen(text);
    w.push_back(0);
    return std::string(reinterpret_cast<const char *>(w.data()), w.size() * 2);
}

// The four bytes of a REG_DWORD in the machine's own byte order.
std::string dword(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

// The host path of a drive path whose last parts may not exist yet.
std::string host_of(const std::string &drivePath)
{
    DWORD error = 0;
    std::string path = drivePath;
    while (!path.empty() && path.back() == '\\')
        path.pop_back();
    // host_path wants every folder but the last to exist: the missing tail
    // is appended as written.
    std::string done = path, tail;
    // Shortens the path from the right until host_path accepts it, gathering the cut parts in
    // tail. For "C:\P\Q\R" where only P exists, the first try fails because Q is missing; "/R"
    // moves to the tail, "C:\P\Q" is accepted, and the result is its host path followed by "/R".
    for (;;) {
        std::string h = qvwin::host_path(done, true, error);
        if (!h.empty())
            return tail.empty() ? h : h + tail;
        size_t slash = done.rfind('\\');
        // A slash at index 2 is the one after the drive's colon, so nothing is left to cut off.
        // The empty result tells the caller that the path has no host path at all.
        if (slash == std::string::npos || slash < 3)
            return {};
        tail = "/" + done.substr(slash + 1) + tail;
        done = done.substr(0, slash);
    }
}

// The rows of a table the package may leave out; a query the table cannot
// answer (a column it lacks) fails the action that asked.
std::vector<Record> rows_of(Session &s, const std::string &table, const std::string &sql)
{
    std::vector<Record> rows;
    // A missing table gives no rows and no error, so the action asking simply has nothing to do. A
    // failing query is recorded in table_error instead of being returned: callers see just the
    // rows, and whoever runs the actions has to look at the flag.
    if (s.db->table_exists(table) && query(*s.db, sql, {}, rows) != ERROR_SUCCESS) {
        s.log("Error 2228. The table " + table + " of the package cannot answer: " + sql);
        s.table_error = true;
    }
    return rows;
}

// A Registry row's root and key as a registry path.
std::string registry_root(int root)
{
    // Root 1, the current user, is mapped to the hive of S-1-5-18, the local system account, and
    // not to that of the person who started the installation.
    switch (root) {
    case 0:
        return "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
    case 1:
        return "\\REGISTRY\\USER\\S-1-5-18";
    case 3:
        return "\\REGISTRY\\USER";
    default: // 2, and -1 for a per-machine installation
        return "\\REGISTRY\\MACHINE";
    }
}

// A Registry row's value as its type and data: "#123" a DWORD, "#x0A0B"
// binary, "#%text" expandable, "##text" text beginning with "#", a text with
// [~] a multi-string.
bool registry_data(const std::string &value, uint32_t &type, std::string &data)
{
    // The order of these tests matters. Each of the longer prefixes also begins with "#", so the
    // plain "#" for a number has to come after them. Cutting one character from "##text" leaves
    // "#text", the literal value.
    if (value.size() >= 2 && value[0] == '#' && value[1] == '#') {
        type = 1;
        data = utf16z(value.substr(1));
    } else if (value.size() >= 2 && value[0] == '#' && (value[1] == 'x' || value[1] == 'X')) {
        type = 3;
        data.clear();
        // Takes two digits at a time after the "#x": for "#x0A0B" the pairs at 2 and 4 give the
        // bytes 0A and 0B.
        for (size_t i = 2; i + 1 < value.size(); i += 2)
            data += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    } else if (value.size() >= 2 && value[0] == '#' && value[1] == '%') {
        type = 2;
        data = utf16z(value.substr(2));
    } else if (!value.empty() && value[0] == '#') {
        type = 4;
        char *end = nullptr;
        long long v = std::strtoll(value.c_str() + 1, &end, 10);
        // Text left over after the number, as in "#12a", makes the row invalid, and the caller
        // reports it as a value that could not be written. A negative number wraps to 32 bits:
        // "#-1" is stored as FFFFFFFF.
        if (!end || *end)
            return false;
        // The conversion keeps the low 32 bits, the width of a REG_DWORD.
        data = dword(static_cast<uint32_t>(v));
    } else if (value.find('\0') != std::string::npos) {
        // By now the separators are null characters within the string. Each nonempty part is
        // written with its own terminator and one more ends the list, so "a", null, "b" becomes a,
        // 0, b, 0, 0 in UTF-16, 10 bytes. Empty parts are left out, since an empty string would
        // end a multi-string early.
        type = 7;
        data.clear();
        std::string part;
        std::stringstream in(value);
        while (std::getline(in, part, '\0'))
            if (!part.empty())
                data += utf16z(part);
        data += std::string(2, '\0');
    } else {
        type = 1;
        data = utf16z(value);
    }
    return true;
}

// The key below which a removed key's empty parents are not pruned: the
// root's first level ("\REGISTRY\MACHINE\SOFTWARE").
std::string prune_stop(const std::string &root, const std::string &key)
{
    // A key without a backslash is its own first level: for "Software" under root
    // "\REGISTRY\MACHINE" the stop is that key itself.
    size_t slash = key.find('\\');
    return root + "\\" + (slash == std::string::npos ? key : key.substr(0, slash));
}

// Stands for the standard actions that have no work here. They keep an entry in the table so that
// standard_action finds them and a sequence naming them succeeds.
UINT noop(Session &)
{
    return ERROR_SUCCESS;
}

UINT cost_initialize(Session &s)
{
    s.resolve_states();
    return ERROR_SUCCESS;
}

UINT cost_finalize(Session &s)
{
    // Unlike the resolving of states, working out the folders can fail, and its error becomes the
    // action's result. The actions that schedule files and folders read the paths set here, so
    // they have to come later.
    return s.resolve_folders();
}

UINT launch_conditions(Session &s)
{
    for (const Record &r :
         rows_of(s, "LaunchCondition", "SELECT `Condition`, `Description` FROM `LaunchCondition`")) {
        // An empty condition evaluates to MSICONDITION_NONE and does not stop the installation.
        // The first false one does, and the conditions after it are not tried; its description is
        // formatted first so that property references in it are filled in.
        if (s.evaluate(r.text(1)) == MSICONDITION_FALSE) {
            s.log("Launch condition failed: " + s.format(r.text(2)));
            return ERROR_INSTALL_FAILURE;
        }
    }
    return ERROR_SUCCESS;
}

// Opens the script phase. Privileges and the journal are checked first, so an installation that
// may not change the machine, or could not take its changes back, ends before any operation is
// written. Clearing the script drops whatever an earlier phase may have left in it.
UINT install_initialize(Session &s)
{
    if (!is_administrator()) {
        s.log("Error 1925. You do not have sufficient privileges to complete this installation for all users "
              "of the machine.");
        return ERROR_INSTALL_FAILURE;
    }
    if (!s.journal.ready())
        return ERROR_INSTALL_FAILURE;
    s.scripting = true;
    s.script.clear();
    return ERROR_SUCCESS;
}

UINT install_finalize(Session &s)
{
    // Scripting is switched off before the run, so that the session is no longer collecting
    // operations while it carries them out. The script is cleared whether the run succeeded or
    // not, which also releases what its operations had captured, such as unpacked cabinets.
    s.scripting = false;
    UINT rc = s.run_script();
    s.script.clear();
    return rc;
}

UINT schedule_reboot(Session &s)
{
    // Just a flag for the session; nothing restarts here. ForceReboot is mapped to this function
    // too, so the installation goes on after either action.
    s.reboot = true;
    return ERROR_SUCCESS;
}

// The folders of the package's own (not the system's, not TARGETDIR), the
// deepest first.
std::vector<std::string> own_folders(Session &s)
{
    std::vector<std::string> out;
    for (const auto &[name, f] : s.folders) {
        // A default folder of "." or one beginning with ".:" puts the entry into its parent's
        // folder, so it names no folder of its own and must not be removed on its account. An
        // entry without a parent is a root.
        if (name == "TARGETDIR" || f.parent.empty() || f.default_dir == "." ||
            f.default_dir.rfind(".:", 0) == 0)
            continue;
        out.push_back(f.path);
    }
    // A folder inside another has the longer path, so sorting by length puts "C:\P\A\" before
    // "C:\P\". remove_files depends on this: a parent becomes empty only after its children are
    // gone.
    std::sort(out.begin(), out.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

UINT create_folders(Session &s)
{
    for (const Record &r :
         rows_of(s, "CreateFolder", "SELECT `Directory_`, `Component_` FROM `CreateFolder`")) {
        if (s.component_action(r.text(2)) != INSTALLSTATE_LOCAL)
            continue;
        std::string path = s.folders[r.text(1)].path;
        // The path is captured by value because the operation runs after this function has
        // returned, when the script is carried out. The session is captured by reference and has
        // to outlive its script; the other operations here follow the same pattern.
        s.schedule("FolderCreate(" + path + ")", [&s, path] {
            // The host path is looked up when the operation runs and not when it is scheduled, as
            // earlier operations may have created some of the folders by then.
            std::string host = host_of(path);
            return !host.empty() && s.journal.make_directories(host) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
    }
    return ERROR_SUCCESS;
}

// The bytes of every file of the package's cabinets, read once.
struct Cabinets {
    // First by the cabinet's name as the Media table gives it, then by the File table's key, with
    // the file's bytes as the value.
    std::map<std::string, std::map<std::string, std::string>> by_cabinet;
};

UINT install_files(Session &s)
{
    struct Item {
        std::string key, path;
        int sequence;
    };
    std::vector<Item> items;
    for (const Record &r :
         rows_of(s, "File",
                 "SELECT `File`, `Component_`, `FileName`, `Sequence` FROM `File` ORDER BY `Sequence`")) {
        if (s.component_action(r.text(2)) != INSTALLSTATE_LOCAL)
            continue;
        // The target path is fixed while scheduling, from the component's folder and the resolved
        // file name. Record fields count from 1, so fields[4] is the fourth column, Sequence.
        items.push_back(
            {r.text(1), s.component_folder(r.text(2)) + s.file_names[r.text(1)], r.fields[4].integer});
    }
    if (items.empty())
        return ERROR_SUCCESS;
    std::vector<Record> media = rows_of(
        s, "Media", "SELECT `DiskId`, `LastSequence`, `Cabinet` FROM `Media` ORDER BY `LastSequence`");
    // Shared by the operations scheduled below, so a cabinet is unpacked by the first file that
    // needs it and found ready by the rest. The shared pointer keeps it alive after this function
    // returns, until the last operation holding it is dropped.
    auto cabs = std::make_shared<Cabinets>();
    for (const Item &item : items) {
        std::string cabinet;
        // The media rows come ordered by LastSequence, so the first one whose last number is not
        // below the file's is the right one. With cabinets ending at 10 and 25, file 10 comes from
        // the first and file 11 from the second. A file beyond the last number keeps an empty
        // name, and its operation then fails with error 1335.
        for (const Record &m : media)
            if (item.sequence <= m.fields[2].integer) {
                cabinet = m.text(3);
                break;
            }
        s.schedule("FileCopy(" + item.path + ")", [&s, item, cabinet, cabs]() -> UINT {
            auto found = cabs->by_cabinet.find(cabinet);
            if (found == cabs->by_cabinet.end()) {
                std::string bytes, error;
                bool have = false;
                // A name with "#" in front is a stream inside the package, stored without the "#".
                // Any other name is a cabinet file lying next to the package.
                if (!cabinet.empty() && cabinet[0] == '#') {
                    have = s.db->stream(cabinet.substr(1), bytes);
                } else if (!cabinet.empty()) {
                    std::ifstream f(fs::path(s.package_path).parent_path() / cabinet, std::ios::binary);
                    std::stringstream b;
                    b << f.rdbuf();
                    bytes = b.str();
                    have = static_cast<bool>(f);
                }
                std::map<std::string, std::string> files;
                if (!have || !cabinet_files(bytes, files, error)) {
                    s.log("Error 1335. The cabinet file '" + cabinet +
                          "' required for this installation is corrupt and cannot be used. " + error);
                    return ERROR_INSTALL_FAILURE;
                }
                // Stored only after the whole cabinet was unpacked, so a corrupt one does not
                // leave a partial entry for later files to find.
                found = cabs->by_cabinet.emplace(cabinet, std::move(files)).first;
            }
            // Files in a cabinet are named by their File table key and not by the name they get on
            // disk.
            auto file = found->second.find(item.key);
            if (file == found->second.end()) {
                s.log("Error 1334. The file '" + item.key + "' cannot be installed: it is not in cabinet '" +
                      cabinet + "'.");
                return ERROR_INSTALL_FAILURE;
            }
            // The folder is made here, since a package need not list it in CreateFolder. Both
            // steps go through the journal, so a later failure can take back the file as well as
            // the folders made for it.
            std::string host = host_of(item.path);
            if (host.empty() || !s.journal.make_directories(fs::path(host).parent_path().string()) ||
                !s.journal.write_file(host, file->second, true)) {
                s.log("Error 1301. Cannot create the file " + item.path + ".");
                return ERROR_INSTALL_FAILURE;
            }
            return ERROR_SUCCESS;
        });
    }
    return ERROR_SUCCESS;
}

UINT remove_files(Session &s)
{
    std::vector<std::string> removed;
    for (const Record &r : rows_of(s, "File", "SELECT `File`, `Component_` FROM `File`")) {
        if (s.component_action(r.text(2)) != INSTALLSTATE_ABSENT)
            continue;
        removed.push_back(s.component_folder(r.text(2)) + s.file_names[r.text(1)]);
    }
    // Without a file to remove, the folders are left alone too, as they are cleaned up in the same
    // operation.
    if (removed.empty())
        return ERROR_SUCCESS;
    std::vector<std::string> folders = own_folders(s);
    // All files and folders form one operation, because the folders can go only after the last
    // file. This also does the work of RemoveFolders, which is a noop in the table.
    s.schedule("FileRemove", [&s, removed, folders]() -> UINT {
        for (const std::string &path : removed) {
            std::string host = host_of(path);
            // A path with no host path is skipped, not reported: there is nothing on disk to
            // remove.
            if (!host.empty() && !s.journal.remove_file(host)) {
                s.log("Error 1907. Could not remove the file " + path + ".");
                return ERROR_INSTALL_FAILURE;
            }
        }
        for (const std::string &folder : folders) {
            std::string host = host_of(folder);
            // The result is ignored on purpose: a folder that still holds something, such as the
            // user's own files, stays and does not fail the removal.
            if (!host.empty())
                s.journal.remove_empty_directory(host);
        }
        return ERROR_SUCCESS;
    });
    return ERROR_SUCCESS;
}

struct RegistryRow {
    std::string root, key, name, value;
    int root_number;
};

// Picks the rows whose component is being installed or removed, as wanted says. Key, name and
// value are formatted here, during scheduling, so they hold the properties of that moment and not
// those of the later script run.
std::vector<RegistryRow> registry_rows(Session &s, INSTALLSTATE wanted)
{
    std::vector<RegistryRow> out;
    for (const Record &r :
         rows_of(s, "Registry", "SELECT `Root`, `Key`, `Name`, `Value`, `Component_` FROM `Registry`")) {
        if (s.component_action(r.text(5)) != wanted)
            continue;
        out.push_back({registry_root(r.fields[1].integer), s.format(r.text(2)), s.format(r.text(3)),
                       s.format(r.text(4)), r.fields[1].integer});
    }
    return out;
}

UINT write_registry_values(Session &s)
{
    for (const RegistryRow &row : registry_rows(s, INSTALLSTATE_LOCAL)) {
        std::string path = row.root + "\\" + row.key;
        s.schedule("RegAddValue(" + path + ", " + row.name + ")", [&s, row, path]() -> UINT {
            bool ok;
            // With an empty value these names are instructions about the key and not value names.
            // For installing, "+" and "*" create the key, while "-" concerns removal alone and
            // succeeds without doing anything. With a value, the same names are written like any
            // other.
            if ((row.name == "+" || row.name == "*" || row.name == "-") && row.value.empty()) {
                ok = row.name == "-" || s.journal.create_key(path);
            } else {
                uint32_t type = 0;
                std::string data;
                // A value that registry_data cannot read counts as a failed write, and nothing is
                // set for it.
                ok = registry_data(row.value, type, data) && s.journal.set_value(path, row.name, type, data);
            }
            if (!ok)
                s.log("Error 1406. Could not write value " + row.name + " to key " + path + ".");
            return ok ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
    }
    return ERROR_SUCCESS;
}

UINT remove_registry_values(Session &s)
{
    for (const RegistryRow &row : registry_rows(s, INSTALLSTATE_ABSENT)) {
        std::string path = row.root + "\\" + row.key;
        std::string stop = prune_stop(row.root, row.key);
        s.schedule("RegRemoveValue(" + path + ", " + row.name + ")", [&s, row, path, stop]() -> UINT {
            // The counterpart of the special names at installation: "-" and "*" remove the key
            // with everything below it. Other rows remove their one value and leave what else the
            // key holds.
            bool ok = (row.name == "-" || row.name == "*") && row.value.empty()
                          ? s.journal.delete_tree(path)
                          : s.journal.delete_value(path, row.name);
            // Pruning comes after the deletion, since the key may have become empty just now. It
            // goes up to the stop key, so a shared first level such as SOFTWARE is kept.
            if (ok)
                s.journal.prune(path, stop);
            return ok ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
    }
    return ERROR_SUCCESS;
}

// Installs a service by writing its key under the services key, value by value through the
// journal, so that a rollback can restore what was there. The rows of components that are not
// being installed locally are skipped.
UINT install_services(Session &s)
{
    for (const Record &r :
         rows_of(s, "ServiceInstall",
                 "SELECT `Name`, `DisplayName`, `ServiceType`, `StartType`, `ErrorControl`, "
                 "`LoadOrderGroup`, `Arguments`, `Component_`, `Description` FROM `ServiceInstall`")) {
        const std::string component = r.text(8);
        if (s.component_action(component) != INSTALLSTATE_LOCAL)
            continue;
        const auto &c = s.components[component];
        // "[#key]" is formatted into the full path of the component's key file, which is the
        // service's program. The quotes keep a path with spaces together, and the arguments follow
        // outside them.
        std::string image = "\"" + s.format("[#" + c.key_path + "]") + "\"";
        if (!r.text(7).empty())
            image += " " + s.format(r.text(7));
        std::string key = kServices + s.format(r.text(1));
        std::string display = s.format(r.text(2)), group = s.format(r.text(6)),
                    description = s.format(r.text(9));
        int type = r.fields[3].integer, start = r.fields[4].integer, errors = r.fields[5].integer;
        s.schedule("ServiceInstall(" + r.text(1) + ")",
                   [&s, key, image, display, group, description, type, start, errors]() -> UINT {
                       Journal &j = s.journal;
                       // The chain stops at the first value that cannot be set, and the values
                       // before it are left to the journal. Display name, group and description
                       // are written only when the package gives them.
                       bool ok =
                           j.set_value(key, "Type", 4, dword(static_cast<uint32_t>(type))) &&
                           j.set_value(key, "Start", 4, dword(static_cast<uint32_t>(start))) &&
                           j.set_value(key, "ErrorControl", 4, dword(static_cast<uint32_t>(errors & 0xFF))) &&
                           j.set_value(key, "ImagePath", 2, utf16z(image)) &&
                           j.set_value(key, "ObjectName", 1, utf16z("LocalSystem")) &&
                           (display.empty() || j.set_value(key, "DisplayName", 1, utf16z(display))) &&
                           (group.empty() || j.set_value(key, "Group", 1, utf16z(group))) &&
                           (description.empty() || j.set_value(key, "Description", 1, utf16z(description)));
                       if (!ok)
                           s.log("Error 1923. Service could not be installed: " + key);
                       return ok ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
                   });
    }
    return ERROR_SUCCESS;
}

UINT delete_services(Session &s)
{
    for (const Record &r :
         rows_of(s, "ServiceControl", "SELECT `Name`, `Event`, `Component_` FROM `ServiceControl`")) {
        INSTALLSTATE a = s.component_action(r.text(3));
        int event = r.fields[2].integer;
        // Two separate bits decide: 0x8 deletes the service while its component is installed, 0x80
        // while it is removed. An Event of 0x88 does both; one of 0x80 leaves the service alone
        // during an installation.
        bool remove =
            (a == INSTALLSTATE_ABSENT && (event & 0x80)) || (a == INSTALLSTATE_LOCAL && (event & 0x8));
        if (!remove)
            continue;
        std::string key = kServices + s.format(r.text(1));
        s.schedule("ServiceDelete(" + r.text(1) + ")",
                   [&s, key] { return s.journal.delete_tree(key) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE; });
    }
    return ERROR_SUCCESS;
}

// Starts or stops a service through the machine's service control manager;
// with `wait`, until it runs or has stopped (at most 30 s).
bool control_service(const std::string &name, bool start, bool wait, std::string &why)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    // When the manager or the service could not be opened, both requests below are skipped, and
    // the error text comes from the open that failed.
    bool ok = service != nullptr;
    SERVICE_STATUS status{};
    // A service already in the wanted state is a success: starting a running one or stopping a
    // stopped one must not fail the installation.
    if (ok && start)
        ok = StartServiceA(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    else if (ok)
        ok = ControlService(service, SERVICE_CONTROL_STOP, &status) ||
             GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
    if (!ok)
        why = "error " + std::to_string(GetLastError());
    const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    // A steady clock, so that setting the machine's time during the wait neither shortens nor
    // prolongs it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ok && wait && QueryServiceStatus(service, &status) && status.dwCurrentState != wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = "it did not " + std::string(start ? "start" : "stop") + " within 30 s";
            ok = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return ok;
}

// The ServiceControl rows that start (or stop) a service as their
// component is installed or removed; a rollback undoes each.
UINT control_services(Session &s, bool start)
{
    for (const Record &r :
         rows_of(s, "ServiceControl", "SELECT `Name`, `Event`, `Wait`, `Component_` FROM `ServiceControl`")) {
        INSTALLSTATE a = s.component_action(r.text(4));
        int event = r.fields[2].integer;
        const int onInstall = start ? 0x1 : 0x2, onRemove = start ? 0x10 : 0x20;
        if (!((a == INSTALLSTATE_LOCAL && (event & onInstall)) ||
              (a == INSTALLSTATE_ABSENT && (event & onRemove))))
            continue;
        std::string name = s.format(r.text(1));
        // An empty Wait column counts as a request to wait; only an explicit 0 lets the script go
        // on as soon as the service manager has accepted the request.
        bool wait = r.fields[3].kind == Field::Kind::null || r.fields[3].integer != 0;
        s.schedule(std::string(start ? "ServiceStart(" : "ServiceStop(") + name + ")",
                   [&s, name, wait, start]() -> UINT {
                       std::string why;
                       if (!control_service(name, start, wait, why)) {
                           s.log(std::string(start ? "Error 1920. Service '" : "Error 1921. Service '") +
                                 name + "' could not be " + (start ? "started" : "stopped") + ": " + why +
                                 ".");
                           return ERROR_INSTALL_FAILURE;
                       }
                       // Pushed only after the request succeeded, so a refused one leaves nothing
                       // to undo. The undo waits in every case, so the steps rolled back after it,
                       // such as those on the service's files, do not meet a service still in
                       // transition. Its own failure is ignored, as a rollback has to go on.
                       s.journal.push([name, start] {
                           std::string ignored;
                           control_service(name, !start, true, ignored);
                       });
                       return ERROR_SUCCESS;
                   });
    }
    return ERROR_SUCCESS;
}

UINT start_services(Session &s)
{
    return control_services(s, true);
}

UINT stop_services(Session &s)
{
    return control_services(s, false);
}

// The local date as eight digits, the form InstallDate takes, for example 20240131.
std::string today()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &tm);
    return b;
}

// Packs a version into one number: the major part in the top byte, the minor in the next, the
// build in the low 16 bits. "1.2.300" gives 0x0102012C. Missing parts count as 0, so "5.1" gives
// 0x05010000, and a fourth part is ignored.
uint32_t version_number(const std::string &v)
{
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(v.c_str(), "%u.%u.%u", &a, &b, &c);
    return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFFFF);
}

// Records which products hold a component: the component's key has one value for each product,
// named by the packed product code and holding the key path. Products that share a component
// therefore do not overwrite each other's entries.
UINT process_components(Session &s)
{
    const std::string product = packed_guid(s.property("ProductCode"));
    for (const auto &[name, c] : s.components) {
        std::string packed = packed_guid(c.id);
        // A component without a usable GUID cannot be registered and is passed over without an
        // error, as is one whose state does not change.
        if (packed.empty() || (c.action != INSTALLSTATE_LOCAL && c.action != INSTALLSTATE_ABSENT))
            continue;
        std::string key = kUserData + "\\Components\\" + packed;
        // A component without a key file is represented by its folder.
        std::string keyPath =
            c.key_path.empty() ? s.component_folder(name) : s.format("[#" + c.key_path + "]");
        bool install = c.action == INSTALLSTATE_LOCAL;
        s.schedule("ComponentRegister(" + name + ")", [&s, key, product, keyPath, install]() -> UINT {
            if (install)
                return s.journal.set_value(key, product, 1, utf16z(keyPath)) ? ERROR_SUCCESS
                                                                             : ERROR_INSTALL_FAILURE;
            if (!s.journal.delete_value(key, product))
                return ERROR_INSTALL_FAILURE;
            // The component's key goes only once it is empty, so it survives while another product
            // still has its value there. The Components key itself is the stop and remains.
            s.journal.prune(key, kUserData + "\\Components");
            return ERROR_SUCCESS;
        });
    }
    return ERROR_SUCCESS;
}

// The product's keys written at install and deleted at removal.
UINT product_keys(Session &s, const std::string &name,
                  std::function<bool(Journal &, const std::string &packed)> write,
                  std::vector<std::string> keys, std::vector<std::pair<std::string, std::string>> pruned)
{
    const std::string packed = packed_guid(s.property("ProductCode"));
    // A product code that cannot be packed would lead to keys without the product's part, so the
    // action fails before anything is scheduled.
    if (packed.empty()) {
        s.log("The package's ProductCode is not a GUID: " + s.property("ProductCode"));
        return ERROR_INSTALL_FAILURE;
    }
    if (!s.uninstalling) {
        s.schedule(name, [&s, write, packed] {
            return write(s.journal, packed) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
        return ERROR_SUCCESS;
    }
    s.schedule(name, [&s, keys, pruned]() -> UINT {
        for (const std::string &k : keys)
            if (!s.journal.delete_tree(k))
                return ERROR_INSTALL_FAILURE;
        for (const auto &[key, stop] : pruned)
            s.journal.prune(key, stop);
        return ERROR_SUCCESS;
    });
    return ERROR_SUCCESS;
}

UINT register_product(Session &s)
{
    const std::string code = s.property("ProductCode");
    const std::string packed = packed_guid(code);
    const std::string props = kUserData + "\\Products\\" + packed + "\\InstallProperties";
    const std::string uninstall = kUninstall + "\\" + code;
    if (s.uninstalling) {
        std::string cached = s.package_path;
        // On removal both places go as whole trees: the product's user data, including the
        // Features key that publish_features writes below it, and its uninstall entry.
        UINT rc = product_keys(s, "ProductUnregister", nullptr,
                               {kUserData + "\\Products\\" + packed, uninstall}, {});
        // The package file is removed by an operation of its own, after the one that deletes the
        // keys naming it.
        s.schedule("PackageUncache", [&s, cached] {
            return s.journal.remove_file(cached) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
        return rc;
    }
    // These values are gathered while scheduling and copied into the operation. They are written
    // twice, to the installer's own properties and to the uninstall entry. The two command lines
    // are stored as expandable strings, type 2, the rest as plain ones.
    std::map<std::string, std::string> text = {
        {"DisplayName", s.property("ProductName")},
        {"DisplayVersion", s.property("ProductVersion")},
        {"Publisher", s.property("Manufacturer")},
        {"InstallDate", today()},
        {"InstallLocation", s.property("ARPINSTALLLOCATION")},
        {"InstallSource", fs::path(s.property("OriginalDatabase")).parent_path().string()},
        {"UninstallString", "MsiExec.exe /X" + code},
        {"ModifyPath", "MsiExec.exe /X" + code},
    };
    const uint32_t version = version_number(s.property("ProductVersion"));
    // An empty ProductLanguage, or one that does not begin with a number, gives 0.
    const uint32_t language = static_cast<uint32_t>(std::atoi(s.property("ProductLanguage").c_str()));
    std::string source = s.package_path;
    return product_keys(
        s, "ProductRegister",
        [&s, text, props, uninstall, version, language, source](Journal &j, const std::string &packedCode) {
            // The package is kept for its removal under a name of its own.
            std::string cachedDrive = "C:\\Windows\\Installer\\" + packedCode.substr(0, 8) + ".msi";
            std::string cachedHost = host_of(cachedDrive);
            std::ifstream f(source, std::ios::binary);
            std::stringstream b;
            b << f.rdbuf();
            // The copy is made before the registry is touched, so that no key is written for a
            // product whose package could not be kept. The package is read when the script runs,
            // which is why a source that has become unreadable shows up here and not while
            // scheduling.
            if (cachedHost.empty() || !f ||
                !j.make_directories(fs::path(cachedHost).parent_path().string()) ||
                !j.write_file(cachedHost, b.str(), false)) {
                s.log("Error 1311. Could not cache the package in C:\\Windows\\Installer.");
                return false;
            }
            for (const std::string &key : {props, uninstall}) {
                for (const auto &[name, value] : text)
                    if (!j.set_value(key, name, name == "UninstallString" || name == "ModifyPath" ? 2 : 1,
                                     utf16z(value)))
                        return false;
                if (!j.set_value(key, "Version", 4, dword(version)) ||
                    !j.set_value(key, "Language", 4, dword(language)) ||
                    !j.set_value(key, "WindowsInstaller", 4, dword(1)))
                    return false;
            }
            // Written last and only to the installer's own properties: it points to the cached
            // copy, not to the place the user installed from.
            return j.set_value(props, "LocalPackage", 1, utf16z(cachedDrive));
        },
        {}, {});
}

UINT publish_features(Session &s)
{
    const std::string packed = packed_guid(s.property("ProductCode"));
    std::vector<std::string> local;
    // The names are collected now and copied into the operation, so it does not depend on the
    // feature states at the time the script runs.
    for (const auto &[name, f] : s.features)
        if (f.action == INSTALLSTATE_LOCAL)
            local.push_back(name);
    return product_keys(
        s, "FeaturePublish",
        [local](Journal &j, const std::string &p) {
            // Each feature is an empty string value, written in two places: under the installer's
            // classes and under the product's user data. Only the first is listed for deletion
            // below, because register_product removes the second with the product's whole tree.
            for (const std::string &f : local)
                if (!j.set_value(kInstallerClasses + "\\Features\\" + p, f, 1, utf16z("")) ||
                    !j.set_value(kUserData + "\\Products\\" + p + "\\Features", f, 1, utf16z("")))
                    return false;
            return true;
        },
        {kInstallerClasses + "\\Features\\" + packed}, {});
}

UINT publish_product(Session &s)
{
    const std::string packed = packed_guid(s.property("ProductCode"));
    const std::string upgrade = packed_guid(s.property("UpgradeCode"));
    std::string packageCode;
    Summary summary;
    // The package code is the revision number in the summary information. A package whose summary
    // is missing or lacks it is published with an empty code; that is not an error.
    if (read_summary(*s.db, summary) == ERROR_SUCCESS && summary.values.count(PID_REVNUMBER))
        packageCode = packed_guid(summary.values[PID_REVNUMBER].text);
    const std::string name = s.property("ProductName");
    const std::string packageName = fs::path(s.property("OriginalDatabase")).filename().string();
    const std::string source = fs::path(s.property("OriginalDatabase")).parent_path().string();
    const uint32_t version = version_number(s.property("ProductVersion"));
    const uint32_t language = static_cast<uint32_t>(std::atoi(s.property("ProductLanguage").c_str()));
    std::vector<std::string> keys = {kInstallerClasses + "\\Products\\" + packed};
    std::vector<std::pair<std::string, std::string>> pruned;
    // Products with the same upgrade code share one key, so a removal may not delete it outright.
    // It is listed for pruning, which takes it away once no other product is left in it. A package
    // without an upgrade code skips all of this.
    if (!upgrade.empty()) {
        keys.push_back(kInstallerClasses + "\\UpgradeCodes\\" + upgrade + "\\" + packed);
        pruned.push_back(
            {kInstallerClasses + "\\UpgradeCodes\\" + upgrade, kInstallerClasses + "\\UpgradeCodes"});
    }
    // The deleted value: the upgrade code's key holds one value a product.
    if (!upgrade.empty() && s.uninstalling) {
        std::string key = kInstallerClasses + "\\UpgradeCodes\\" + upgrade;
        // Scheduled ahead of the operation from product_keys, whose pruning looks at the same key.
        // In the opposite order the key would still hold this product's value and would remain
        // behind.
        s.schedule("UpgradeCodeUnpublish", [&s, key, packed] {
            return s.journal.delete_value(key, packed) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
        });
    }
    return product_keys(
        s, "ProductPublish",
        [=](Journal &j, const std::string &p) {
            const std::string key = kInstallerClasses + "\\Products\\" + p;
            // The source list tells where the package came from, so that it can be found again:
            // the file's name, the folder last used, and the same folder as entry "1" under Net,
            // the number that also stands in the middle of "n;1;".
            bool ok =
                j.set_value(key, "ProductName", 1, utf16z(name)) &&
                j.set_value(key, "PackageCode", 1, utf16z(packageCode)) &&
                j.set_value(key, "Language", 4, dword(language)) &&
                j.set_value(key, "Version", 4, dword(version)) &&
                j.set_value(key, "Assignment", 4, dword(1)) &&
                j.set_value(key, "AdvertiseFlags", 4, dword(0x184)) &&
                j.set_value(key, "InstanceType", 4, dword(0)) &&
                j.set_value(key + "\\SourceList", "PackageName", 1, utf16z(packageName)) &&
                j.set_value(key + "\\SourceList", "LastUsedSource", 2, utf16z("n;1;" + source + "\\")) &&
                j.set_value(key + "\\SourceList\\Net", "1", 2, utf16z(source + "\\"));
            // Adds this product's value to the shared upgrade key, and only after its own keys
            // were written.
            if (ok && !upgrade.empty())
                ok = j.set_value(kInstallerClasses + "\\UpgradeCodes\\" + upgrade, p, 1, utf16z(""));
            return ok;
        },
        keys, pruned);
}

UINT unpublish_features(Session &s)
{
    // During an installation this action schedules nothing, so the same sequence can serve both
    // directions.
    if (!s.uninstalling)
        return ERROR_SUCCESS;
    const std::string packed = packed_guid(s.property("ProductCode"));
    s.schedule("FeatureUnpublish", [&s, packed] {
        return s.journal.delete_tree(kInstallerClasses + "\\Features\\" + packed) ? ERROR_SUCCESS
                                                                                  : ERROR_INSTALL_FAILURE;
    });
    return ERROR_SUCCESS;
}

// Maps action names to their functions for standard_action. The order of the entries has no effect
// on when an action runs; that is up to whoever asks for them by name. A new action needs an entry
// here to be found.
const std::pair<const char *, StandardAction> kActions[] = {
    {"CostInitialize", cost_initialize},
    {"FileCost", noop},
    {"CostFinalize", cost_finalize},
    {"LaunchConditions", launch_conditions},
    {"InstallValidate", noop},
    {"InstallInitialize", install_initialize},
    {"ProcessComponents", process_components},
    {"UnpublishFeatures", unpublish_features},
    {"StopServices", stop_services},
    {"DeleteServices", delete_services},
    {"RemoveRegistryValues", remove_registry_values},
    {"RemoveFiles", remove_files},
    {"RemoveFolders", noop},
    {"CreateFolders", create_folders},
    {"InstallFiles", install_files},
    {"WriteRegistryValues", write_registry_values},
    {"InstallServices", install_services},
    {"StartServices", start_services},
    {"RegisterUser", noop},
    {"RegisterProduct", register_product},
    {"PublishFeatures", publish_features},
    {"PublishProduct", publish_product},
    {"InstallFinalize", install_finalize},
    {"ScheduleReboot", schedule_reboot},
    {"ForceReboot", schedule_reboot},
    {"AppSearch", noop},
    {"FindRelatedProducts", noop},
    {"MigrateFeatureStates", noop},
    {"ValidateProductID", noop},
    {"RemoveExistingProducts", noop},
    {"AllocateRegistrySpace", noop},
};

} // namespace

// The name has to match exactly, case included. A null result means the name is not a standard
// action known here, which leaves the caller to look elsewhere, so it has to be checked before the
// call.
StandardAction standard_action(const std::string &name)
{
    for (const auto &[n, f] : kActions)
        if (name == n)
            return f;
    return nullptr;
}

} // namespace qvmsi
