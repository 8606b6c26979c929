// simctl machine create [DIR] [--fabric DIR | --no-fabric] [--host NAME] [--no-product] [--mpio]
// [--service-start auto|demand] (how the product service OxaZarSrv starts; auto by default):
// a new machine directory with the registry a freshly installed Windows host
// has. A machine on a fabric is one of the fabric's hosts: without --host it
// takes the fabric's only host, and a name the fabric does not list is
// refused (its port driver would find no HBA and the machine no storage).
#include "command.h"
#include "simhost_link.h"
#include "fabric_dir.h"
#include "fabric_hosts.h"
#include "machine_product.h"
#include "machine_families.h"
#include "machine_account.h"
#include "machine_diff.h"
#include "machine_environment.h"
#include "machine_images.h"

#include "qv/registry.h"
#include "qv/mpio/install.h"
#include "qv/san/fabric.h"
#include "qv/storport/install.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;
namespace reg = qv::reg;

constexpr const char *kUsage =
    "create [DIR] [--fabric DIR | --no-fabric] [--host NAME] [--no-product] [--mpio] "
    "[--service-start auto|demand]";
constexpr const char *kDiffUsage = "diff A B [--ignore FILE]";

// A computer name as Windows keeps it: upper case, at most 15 characters of
// letters, digits and hyphens.
bool valid_host(const std::string &name)
{
    if (name.empty() || name.size() > 15)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::string default_host(const std::string &dir)
{
    std::string base = fs::path(dir).filename().string();
    std::string name;
    for (unsigned char c : base) {
        if (std::isalnum(c) || c == '-')
            name += static_cast<char>(std::toupper(c));
        if (name.size() == 15)
            break;
    }
    return name.empty() ? "QVHOST" : name;
}

// The host the machine is on the fabric: `host` (upper case) when the fabric
// lists it, the fabric's only host when `host` is empty. Empty with `error`
// set when the fabric cannot be read or the host is not one of its hosts.
std::string fabric_host(const std::string &fabric, const std::string &host, std::string &error)
{
    qv::san::Topology topology;
    if (!qv::san::load_topology(fabric, topology, error)) {
        error = fabric + " is not a fabric (simctl fabric create makes one): " + error;
        return {};
    }
    std::string names;
    for (const qv::san::HostConfig &h : topology.hosts)
        names += (names.empty() ? "" : ", ") + h.name;
    std::string wanted = host;
    if (wanted.empty() && topology.hosts.size() == 1)
        wanted = topology.hosts[0].name;
    for (char &c : wanted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!wanted.empty() && topology.find_host(wanted))
        return wanted;
    if (topology.hosts.empty())
        error = "the fabric " + fabric + " has no hosts";
    else if (host.empty())
        error = "the fabric " + fabric + " has the hosts " + names + "; choose one with --host";
    else
        error = "the fabric " + fabric + " has no host \"" + wanted + "\" (its hosts: " + names + ")";
    return {};
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The keys and values a new installation has and the platform reads:
// computer name, Windows version and edition, and the empty roots of
// services, classes and enumerated devices.
bool write_registry(const std::string &dir, const std::string &host, std::string &error)
{
    std::shared_ptr<reg::Registry> r;
    reg::Status s = reg::Registry::open(dir, r);
    auto check = [&](reg::Status st, const char *what) {
        if (st != reg::Status::ok && error.empty())
            error = std::string("registry: ") + what + ": " + reg::status_name(st);
        return st == reg::Status::ok;
    };
    if (!check(s, "open"))
        return false;
    const std::string system = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
    const std::string version = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::string name = system + "\\Control\\ComputerName\\ComputerName";
    const std::string active = system + "\\Control\\ComputerName\\ActiveComputerName";
    // Where the installer keeps its products' records.
    const std::string installer = "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\Installer";
    const std::string windows = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    for (const std::string &key :
         {installer + "\\Products", installer + "\\Features", installer + "\\UpgradeCodes",
          windows + "\\Installer\\UserData\\S-1-5-18\\Products",
          windows + "\\Installer\\UserData\\S-1-5-18\\Components", windows + "\\Uninstall"})
        if (!check(r->create_key_path(key), "installer records"))
            return false;
    bool ok = check(r->create_key_path(system + "\\Services"), "Services") &&
              check(r->create_key_path(system + "\\Control\\Class"), "Class") &&
              check(r->create_key_path(system + "\\Enum\\Root"), "Enum\\Root") &&
              check(r->set_string(name, "ComputerName", host), "ComputerName") &&
              check(r->set_string(active, "ComputerName", host), "ActiveComputerName") &&
              check(r->set_string(version, "ProductName", "Windows Server 2019 Datacenter"), "ProductName") &&
              check(r->set_string(version, "CurrentVersion", "6.3"), "CurrentVersion") &&
              check(r->set_string(version, "CurrentBuild", "17763"), "CurrentBuild") &&
              check(r->set_string(version, "CurrentBuildNumber", "17763"), "CurrentBuildNumber") &&
              check(r->set_dword(version, "CurrentMajorVersionNumber", 10), "CurrentMajorVersionNumber") &&
              check(r->set_dword(version, "CurrentMinorVersionNumber", 0), "CurrentMinorVersionNumber") &&
              check(r->set_string(version, "InstallationType", "Server"), "InstallationType") &&
              check(r->set_string(version, "EditionID", "ServerDatacenter"), "EditionID") &&
              check(r->set_string(system + "\\Control\\ProductOptions", "ProductType", "ServerNT"),
                    "ProductType") &&
              check(r->flush(), "flush");
    return ok;
}

int create(const std::vector<std::string> &args, const std::string &self)
{
    std::string given, fabric, host;
    bool product = true, mpio = false, noFabric = false;
    uint32_t serviceStart = 2; // the product service starts with the machine
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--no-product") {
            product = false;
        } else if (a == "--no-fabric") {
            noFabric = true;
        } else if (a == "--mpio") {
            mpio = true;
        } else if (a == "--service-start" && i + 1 < args.size() &&
                   (args[i + 1] == "auto" || args[i + 1] == "demand")) {
            serviceStart = args[++i] == "auto" ? 2 : 3;
        } else if ((a == "--fabric" || a == "--host") && i + 1 < args.size()) {
            (a == "--fabric" ? fabric : host) = args[++i];
        } else if (!a.empty() && a[0] != '-' && given.empty()) {
            given = a;
        } else {
            report_error("machine", std::string("usage: simctl machine ") + kUsage);
            return kExitUsage;
        }
    }
    if (noFabric && !fabric.empty()) {
        report_error("machine", std::string("usage: simctl machine ") + kUsage);
        return kExitUsage;
    }
    std::error_code ec;
    std::string dir = fs::absolute(machine_dir_for(given), ec).lexically_normal().string();
    for (char &c : host)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto badName = [&host] {
        report_error("machine",
                     "host name \"" + host + "\" is not a computer name (1 to 15 letters, digits, -)");
        return kExitUsage;
    };
    if (!host.empty() && !valid_host(host))
        return badName();
    // Without --fabric a machine sits on the default fabric when there is one.
    if (fabric.empty() && !noFabric && fs::exists(fs::path(fabric_dir_for("")) / "fabric.json", ec))
        fabric = fabric_dir_for("");
    if (!fabric.empty()) {
        fabric = fs::absolute(fabric, ec).lexically_normal().string();
        std::string error;
        host = fabric_host(fabric, host, error);
        if (host.empty()) {
            report_error("machine", error);
            return kExitFailed;
        }
    }
    if (host.empty())
        host = default_host(dir);
    if (!valid_host(host))
        return badName();
    // Nothing that exists is touched: a machine is created only in a new or
    // empty directory.
    if (is_machine(dir)) {
        report_error("machine", dir + " is already a machine; remove it first to create a new one");
        return kExitFailed;
    }
    if (fs::exists(dir, ec) && !fs::is_empty(dir, ec)) {
        report_error("machine", dir + " exists and is not empty");
        return kExitFailed;
    }
    for (const char *sub : {"run", "fs/C/Windows/System32/drivers", "fs/C/Program Files"}) {
        fs::create_directories(fs::path(dir) / sub, ec);
        if (ec) {
            report_error("machine", "cannot create " + (fs::path(dir) / sub).string() + ": " + ec.message());
            return kExitFailed;
        }
    }
    std::string error;
    if (!write_registry(dir, host, error) || !install_system_tools(dir, error)) {
        report_error("machine", error);
        return kExitFailed;
    }
    // The product key and the management library it names, as the
    // product's installer leaves them.
    if (product) {
        std::shared_ptr<reg::Registry> r;
        reg::Status opened = reg::Registry::open(dir, r);
        if (opened != reg::Status::ok || !install_management_library(dir, *r, error) ||
            !install_product_service(dir, *r, serviceStart, error) ||
            !install_migration_service(dir, *r, error)) {
            report_error("machine", opened != reg::Status::ok
                                        ? std::string("registry: ") + reg::status_name(opened)
                                        : error);
            return kExitFailed;
        }
    }
    if (product && !install_admin_server(dir, error)) {
        report_error("machine", error);
        return kExitFailed;
    }
    // A machine on a fabric gets the SCSI port, disk class and MPIO drivers,
    // and the product's base driver unless a storage-only machine is asked
    // for (the product claims the listed arrays' LUNs, so the disk class no
    // longer binds to them). With --mpio, MPIO claims the default fabric's
    // arrays: their LUNs become paths of MPIO disks once a DSM takes them.
    if (!fabric.empty()) {
        // The fabric's other array families join the lists and the DSM.
        qv::san::Topology topology;
        if (!qv::san::load_topology(fabric, topology, error)) {
            report_error("machine", error);
            return kExitFailed;
        }
        std::vector<std::string> mpioDevices;
        if (mpio) {
            mpioDevices = qv::mpio::kDefaultFabricDevices;
            for (const std::string &d : family_mpio_devices(topology))
                mpioDevices.push_back(d);
        }
        std::shared_ptr<reg::Registry> r;
        reg::Status opened = reg::Registry::open(dir, r);
        if (opened != reg::Status::ok || !qv::storport::install_drivers(*r, fabric, error) ||
            !qv::mpio::install_driver(*r, mpioDevices, error) ||
            (product && (!install_product(*r, error) || !install_family_modules(*r, topology, error)))) {
            report_error("machine", opened != reg::Status::ok
                                        ? std::string("registry: ") + reg::status_name(opened)
                                        : error);
            return kExitFailed;
        }
    }
    // What Windows itself has: its environment and folders, the service
    // groups, and the image of every driver a service names.
    {
        std::shared_ptr<reg::Registry> r;
        reg::Status opened = reg::Registry::open(dir, r);
        reg::Status groups = opened == reg::Status::ok ? install_service_groups(*r) : opened;
        if (groups != reg::Status::ok || !install_environment(dir, *r, error) ||
            !install_driver_images(dir, *r, fs::path(simhost_program(self)).parent_path().string(), error)) {
            report_error("machine", groups != reg::Status::ok ? std::string("registry: ServiceGroupOrder: ") +
                                                                    reg::status_name(groups)
                                                              : error);
            return kExitFailed;
        }
    }
    // machine.json last: its presence marks a complete machine.
    std::string json = "{\n  \"name\": " + json_string(host) +
                       ",\n  \"fabric\": " + (fabric.empty() ? std::string("null") : json_string(fabric)) +
                       ",\n  \"windows\": " + json_string("Windows Server 2019") + "\n}\n";
    std::ofstream out(dir + "/machine.json");
    out << json;
    out.close();
    if (!out) {
        report_error("machine", "cannot write " + dir + "/machine.json");
        return kExitFailed;
    }
    // The fabric's other machines and this one find each other by name.
    if (!fabric.empty()) {
        std::string error;
        if (!join_fabric_hosts(fabric, host, dir, error)) {
            report_error("machine", error);
            return kExitFailed;
        }
    }
    std::cout << "created machine " << host << " in " << dir << "\n";
    return kExitOk;
}

// machine diff A B [--ignore FILE]: the lines of diff_machines, exit 0 when
// the machines are equal, 1 when they differ or one cannot be read. FILE
// holds one pattern a line; empty lines and lines beginning with '#' are none.
int diff(const std::vector<std::string> &args)
{
    std::vector<std::string> dirs, ignore;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ignore" && i + 1 < args.size()) {
            std::ifstream in(args[++i]);
            if (!in) {
                report_error("machine", "cannot read " + args[i]);
                return kExitFailed;
            }
            for (std::string line; std::getline(in, line);) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                    line.pop_back();
                if (!line.empty() && line[0] != '#')
                    ignore.push_back(line);
            }
        } else if (!args[i].empty() && args[i][0] != '-' && dirs.size() < 2) {
            dirs.push_back(args[i]);
        } else {
            dirs.clear();
            break;
        }
    }
    if (dirs.size() != 2) {
        report_error("machine", std::string("usage: simctl machine ") + kDiffUsage);
        return kExitUsage;
    }
    std::vector<std::string> lines;
    std::string error;
    if (!diff_machines(dirs[0], dirs[1], ignore, lines, error)) {
        report_error("machine", error);
        return kExitFailed;
    }
    for (const std::string &line : lines)
        std::cout << line << "\n";
    return lines.empty() ? kExitOk : kExitFailed;
}

int run_machine(const Invocation &invocation)
{
    if (!invocation.args.empty() && invocation.args[0] == "diff")
        return diff({invocation.args.begin() + 1, invocation.args.end()});
    if (!invocation.args.empty() && invocation.args[0] == "account")
        return run_machine_account({invocation.args.begin() + 1, invocation.args.end()});
    if (invocation.args.empty() || invocation.args[0] != "create") {
        report_error("machine", std::string("usage: simctl machine ") + kUsage + " | " + kDiffUsage + " | " +
                                    kMachineAccountUsage);
        return kExitUsage;
    }
    return create({invocation.args.begin() + 1, invocation.args.end()}, invocation.self);
}

} // namespace

extern const Command machine_command = {
    "machine",
    kUsage,
    "create a machine directory (registry, event log, C: drive), or compare two",
    run_machine,
    false,
    "diff A B [--ignore FILE]: \"-\" what only A has, \"+\" what only B has, \"~\" what differs\n"
    "(keys, values, C: files); exit 0 when equal. FILE: one subject a line to leave out\n"
    "(HKLM\\...\\Key, HKLM\\...\\Key: Value, C:\\...; a trailing * matches every beginning)\n"
    "account add NAME [--administrator] [DIR]: an account for other machines' COM clients (password on\n"
    "standard input)\naccount remove NAME [DIR]\n",
};

} // namespace simctl
