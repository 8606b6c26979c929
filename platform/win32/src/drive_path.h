// Drive paths are exported to programs that hand a path to a library that
// opens host files itself (a database's environment home).
#pragma once

#include "qvwin/drive_path.h"

namespace qvwin
{

// host_path() on the drives of the machine in directory `root`.
std::string host_path_on(const std::string &root, std::string_view drivePath, bool lastMayBeMissing,
                         DWORD &error);

} // namespace qvwin
