// The name a machine's event-log entries carry as their computer.
#pragma once

#include <string>
#include <string_view>

namespace qv::eventlog
{

// The "name" string of <machine_dir>/machine.json (the host name the machine
// was created with) when the file gives one;
// otherwise the last component of machine_dir.
std::string computer_name_of(std::string_view machine_dir);

} // namespace qv::eventlog
