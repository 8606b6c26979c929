// simctl machine account add NAME [--administrator] [DIR] | remove NAME [DIR]:
// the accounts other machines' COM clients authenticate as on this machine.
// The password comes on standard input (its first line); only its salted
// derivation is kept, in the machine's accounts file, which only root reads.
#include "machine_account.h"

#include "command.h"

#include "qvcom/accounts.h"

#include <iostream>
#include <strings.h>
#include <unistd.h>

namespace simctl
{

namespace
{

namespace accounts = qvcom::accounts;

// Edits the account list of one machine by loading it whole, changing it in memory and saving it
// whole. run_machine_account makes the checks both actions share and then hands over to add or
// remove, which rely on a valid name and an existing machine. Names are matched without regard to
// case, and a failure before the save leaves the stored list as it was.
constexpr const char *kCommand = "machine account";

// Also serves to change an account: adding "Ops" when "ops" exists leaves one entry, spelled
// "Ops", with the new password. The administrator flag is replaced too, so it is lost unless the
// option is given again.
int add(const std::string &name, bool administrator, const std::string &dir)
{
    std::string password;
    if (!std::getline(std::cin, password) || password.empty()) {
        report_error(kCommand, "no password on standard input");
        return kExitUsage;
    }
    std::vector<accounts::Account> all;
    std::string error;
    if (!accounts::load(dir, all, error)) {
        report_error(kCommand, error);
        return kExitFailed;
    }
    accounts::Account account;
    // Derived before the old entry is erased, so a failure here costs nothing.
    if (!accounts::make_account(name, administrator, password, account)) {
        report_error(kCommand, "cannot derive the password's key");
        return kExitFailed;
    }
    std::erase_if(all,
                  [&](const accounts::Account &a) { return strcasecmp(a.name.c_str(), name.c_str()) == 0; });
    all.push_back(account);
    if (!accounts::save(dir, all, error)) {
        report_error(kCommand, error);
        return kExitFailed;
    }
    std::cout << "account " << name << (administrator ? " (administrator)" : "") << " set on " << dir << "\n";
    return kExitOk;
}

int remove(const std::string &name, const std::string &dir)
{
    std::vector<accounts::Account> all;
    std::string error;
    if (!accounts::load(dir, all, error)) {
        report_error(kCommand, error);
        return kExitFailed;
    }
    // The number erased tells whether the name was known; with 0 the command fails and nothing is
    // saved.
    size_t gone = std::erase_if(
        all, [&](const accounts::Account &a) { return strcasecmp(a.name.c_str(), name.c_str()) == 0; });
    if (gone == 0) {
        report_error(kCommand, "no account " + name + " on " + dir);
        return kExitFailed;
    }
    if (!accounts::save(dir, all, error)) {
        report_error(kCommand, error);
        return kExitFailed;
    }
    std::cout << "account " << name << " removed from " << dir << "\n";
    return kExitOk;
}

} // namespace

int run_machine_account(const std::vector<std::string> &args)
{
    // add NAME [--administrator] [DIR] | remove NAME [DIR]
    if (args.size() < 2 || (args[0] != "add" && args[0] != "remove")) {
        report_error(kCommand, std::string("usage: simctl machine ") + kMachineAccountUsage);
        return kExitUsage;
    }
    const std::string &name = args[1];
    bool administrator = false;
    std::string given;
    for (size_t i = 2; i < args.size(); ++i) {
        // With remove, --administrator falls through to the usage error, as does a second
        // directory.
        if (args[i] == "--administrator" && args[0] == "add")
            administrator = true;
        else if (given.empty() && !args[i].empty() && args[i][0] != '-')
            given = args[i];
        else {
            report_error(kCommand, std::string("usage: simctl machine ") + kMachineAccountUsage);
            return kExitUsage;
        }
    }
    if (!accounts::valid_name(name)) {
        report_error(kCommand, "an account name is 1 to 64 letters, digits, '-', '_' or '.': " + name);
        return kExitUsage;
    }
    // Tests the effective user, before the machine directory is looked at.
    if (::geteuid() != 0) {
        report_error(kCommand, "the machine's accounts are root's");
        return kExitFailed;
    }
    std::string dir = machine_dir_for(given);
    // machine create writes machine.json last, so a directory where creation stopped halfway is
    // refused here.
    if (::access((dir + "/machine.json").c_str(), F_OK) != 0) {
        report_error(kCommand, dir + " is not a machine (no machine.json)");
        return kExitFailed;
    }
    return args[0] == "add" ? add(name, administrator, dir) : remove(name, dir);
}

} // namespace simctl
