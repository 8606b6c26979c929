// Small registry helpers of the port driver over the kernel's Zw* routines,
// with UTF-16 strings for names and values. PASSIVE_LEVEL.
#pragma once

#include <string>
#include <vector>

#include "nt/kernel.h"

namespace qvstor::port
{

// An open registry key, closed when it goes.
class RegKey
{
public:
    RegKey() = default;
    ~RegKey() { close(); }
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;

    // Opens (create: creates when missing, parent first) an absolute key.
    NTSTATUS open(const std::u16string &path, bool create);
    // Takes over a handle opened elsewhere (IoOpenDeviceRegistryKey).
    void adopt(HANDLE handle)
    {
        close();
        handle_ = handle;
    }
    void close();
    HANDLE get() const { return handle_; }

    bool read_string(const std::u16string &name, std::u16string &out) const;
    bool read_dword(const std::u16string &name, ULONG &out) const;
    NTSTATUS write_string(const std::u16string &name, const std::u16string &value) const;
    NTSTATUS write_multi(const std::u16string &name, const std::vector<std::u16string> &values) const;
    // Names of the subkeys in enumeration order.
    std::vector<std::u16string> subkeys() const;

private:
    HANDLE handle_ = nullptr;
};

} // namespace qvstor::port
