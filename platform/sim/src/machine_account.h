// simctl machine account: the accounts of a machine's remote COM callers.
#pragma once

#include <string>
#include <vector>

namespace simctl
{

inline constexpr const char *kMachineAccountUsage =
    "account add NAME [--administrator] [DIR] | account remove NAME [DIR]";

// The arguments after "account"; the process exit status.
int run_machine_account(const std::vector<std::string> &args);

} // namespace simctl
