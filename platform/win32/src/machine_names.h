// Files of the machine's run directory that stand for named objects shared
// by its processes (named mutexes, named semaphores).
#pragma once

#include <string>

namespace qvwin
{

// run/<folder>/<name> of the machine, the folder made if need be (open to
// every user, sticky, whatever the umask); every character of the name but
// letters and digits written as %XX. Empty when no machine is bound.
std::string machine_object_path(const char *folder, const std::string &name);

} // namespace qvwin
