// Small helpers for the kernel registry tests: counted strings over u""
// literals and key handles that close themselves.
#pragma once

#include "nt/kernel.h"

#include <string>

#include <gtest/gtest.h>

// In a namespace of their own: the I/O tests batched with these have a
// ustr of their own.
namespace regtest
{

inline UNICODE_STRING ustr(const char16_t *s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

// A key handle closed at the end of the scope.
class KeyHandle
{
public:
    KeyHandle() = default;
    ~KeyHandle() { reset(); }
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    HANDLE get() const { return h_; }
    PHANDLE put()
    {
        reset();
        return &h_;
    }
    void reset()
    {
        if (h_) {
            EXPECT_EQ(ZwClose(h_), STATUS_SUCCESS);
        }
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

inline NTSTATUS open_key(KeyHandle &key, const char16_t *path, HANDLE root = nullptr)
{
    UNICODE_STRING name = ustr(path);
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(key.put(), KEY_READ, &attrs);
}

inline NTSTATUS create_key(KeyHandle &key, const char16_t *path, HANDLE root = nullptr, ULONG options = 0,
                           PULONG disposition = nullptr, PUNICODE_STRING cls = nullptr)
{
    UNICODE_STRING name = ustr(path);
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(key.put(), KEY_ALL_ACCESS, &attrs, 0, cls, options, disposition);
}

inline NTSTATUS set_dword(HANDLE key, const char16_t *name, ULONG value)
{
    UNICODE_STRING n = ustr(name);
    return ZwSetValueKey(key, &n, 0, REG_DWORD, &value, sizeof value);
}

inline NTSTATUS set_sz(HANDLE key, const char16_t *name, const char16_t *text, ULONG type = REG_SZ)
{
    UNICODE_STRING n = ustr(name);
    size_t len = std::char_traits<char16_t>::length(text);
    return ZwSetValueKey(key, &n, 0, type, const_cast<char16_t *>(text), ULONG((len + 1) * sizeof(WCHAR)));
}

} // namespace regtest
