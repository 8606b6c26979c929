// Whether other processes of the machine hold an object of a name: each
// holder keeps a shared lock on the name's file under run/<folder>/ for as
// long as its object lives.
#pragma once

#include <memory>
#include <string>

namespace qvwin
{

// This process's hold on the name (null when no machine is bound or the
// file cannot be made); `others` tells whether another process held it.
std::shared_ptr<void> hold_presence(const char *folder, const std::string &name, bool &others);

} // namespace qvwin
