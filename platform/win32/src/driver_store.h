// The machine's driver store: packages in
// C:\Windows\System32\DriverStore\FileRepository, their INFs published in
// C:\Windows\INF as oemN.inf.
#pragma once

#include "inf_file.h"

#include <string>

namespace qvwin
{

// The oemN.inf name under which the store holds a package whose INF has these
// bytes, or empty.
std::string published_name(const std::string &infBytes);

// Stores the package of `inf` (see SetupCopyOEMInf). `published` gets its
// oemN.inf name; `existed` whether the store had it. False with `error`.
bool store_package(const InfFile &inf, std::string &published, bool &existed, DWORD &error);

// The store folder's drive path of a published INF, or empty.
std::string store_folder_of(const std::string &published);

// True when a device's driver key names the published INF (InfPath).
bool published_in_use(const std::string &published);

// Takes a published INF out of the store (see SetupUninstallOEMInf).
bool unstore_package(const std::string &published, bool force, DWORD &error);

} // namespace qvwin
