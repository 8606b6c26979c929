// Values of the machine's registry that the host facts come from, written
// as a test's machine needs them.
#pragma once

#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <string>

namespace machinevalues
{

inline const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline const char kNameKey[] = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
inline const char kProductOptions[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

inline void set_value(const char *key, const char *name, DWORD type, const void *data, DWORD size)
{
    HKEY h;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    ASSERT_EQ(RegSetValueExA(h, name, 0, type, static_cast<const BYTE *>(data), size), 0);
    RegCloseKey(h);
}

inline void set_string(const char *key, const char *name, const std::string &value)
{
    set_value(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

inline void set_dword(const char *key, const char *name, DWORD value)
{
    set_value(key, name, REG_DWORD, &value, sizeof value);
}

// Windows Server 2019 Datacenter, build 17763, named `computer`.
inline void server_2019(const std::string &computer)
{
    set_string(kNameKey, "ComputerName", computer);
    set_string(kVersionKey, "CurrentBuildNumber", "17763");
    set_dword(kVersionKey, "CurrentMajorVersionNumber", 10);
    set_dword(kVersionKey, "CurrentMinorVersionNumber", 0);
    set_string(kVersionKey, "EditionID", "ServerDatacenter");
    set_string(kProductOptions, "ProductType", "ServerNT");
}

// The default host id of a computer name of ASCII letters: FNV-1 over the
// name's bytes (the UTF-16 high bytes are zero and left out).
inline uint32_t default_host_id(const std::string &computer)
{
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : computer)
        h = (h * 16777619u) ^ c;
    return h == 0 ? 1 : h;
}

} // namespace machinevalues
