// A whole run of the installer on a package, as msiexec asks for it.
#pragma once

#include "qvwin/msi.h"

#include <string>
#include <utility>
#include <vector>

namespace qvmsi
{

struct InstallRequest {
    bool uninstall = false;
    std::string package; // a package's drive (or host) path; for a removal also a product code
    std::vector<std::pair<std::string, std::string>> properties;
    std::string log;  // the log file's path, or empty for none
    int ui_level = 5; // 2 none (/qn), 3 basic (/qb), 5 full
};

// 0, 1602 cancelled, 1603 failed (and rolled back), 1605 no such product,
// 1619 no package, 3010 done and a restart is needed.
UINT run_install(const InstallRequest &request);

} // namespace qvmsi
