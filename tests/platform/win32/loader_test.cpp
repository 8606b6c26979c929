// Libraries of the machine's drives and the built-in "ntdll.dll".
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <link.h>

namespace
{

// The host path of the C library's math part, whatever the distribution.
std::string libm_path()
{
    // RTLD_NOLOAD only finds a library that is already loaded; failing that, the next call loads
    // it. The handle is not closed, so the library stays in the process.
    void *h = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        h = dlopen("libm.so.6", RTLD_NOW);
    link_map *map = nullptr;
    std::string path;
    // The link map holds the path the library was loaded from; if a step fails, the path stays
    // empty and the caller's assertion stops the test.
    if (h && dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map)
        path = map->l_name;
    return path;
}

TEST(LoadLibraryA, LoadsTheSharedObjectOfADrivePathsDll)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    std::filesystem::create_directories(pattern + "/fs/C/Lib");
    std::string libm = libm_path();
    ASSERT_FALSE(libm.empty());
    // The link ends in .so while the calls ask for .dll, so the load has to swap the extension as
    // well as ignore case.
    std::filesystem::create_symlink(libm, pattern + "/fs/C/Lib/mathlib.so");
    qv::set_machine_dir(pattern);

    HMODULE m = LoadLibraryA("C:\\lib\\MathLib.dll");
    ASSERT_NE(m, nullptr) << GetLastError();
    // The same module comes back with a second reference, which is why two FreeLibrary calls
    // follow and the module is still found after the first.
    EXPECT_EQ(LoadLibraryA("C:\\Lib\\mathlib.dll"), m);
    auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(m, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(GetProcAddress(m, "no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // A loaded module is found by its bare name, with or without ".dll".
    EXPECT_EQ(GetModuleHandleA("mathlib"), m);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("mathlib.dll"), m);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("mathlib.dll"), nullptr);

    // A file on the drive is loaded by its drive path only; the bare name is refused although
    // mathlib.so is still there.
    EXPECT_EQ(LoadLibraryA("mathlib.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadLibraryA("C:\\lib\\none.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    qv::set_machine_dir("");
    std::filesystem::remove_all(pattern);
}

TEST(GetModuleHandleA, NtdllIsBuiltInWithItsNativeCalls)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    EXPECT_EQ(LoadLibraryA("NTDLL.DLL"), ntdll);
    for (const char *name :
         {"NtOpenFile", "NtFsControlFile", "NtClose", "RtlInitUnicodeString", "RtlNtStatusToDosError"})
        EXPECT_NE(GetProcAddress(ntdll, name), nullptr) << name;
    // Taking the type from the declaration keeps the pointer in step with the header.
    auto init =
        reinterpret_cast<decltype(&RtlInitUnicodeString)>(GetProcAddress(ntdll, "RtlInitUnicodeString"));
    UNICODE_STRING s;
    init(&s, u"\\Device\\x");
    // Lengths count bytes: 9 characters of 2 bytes make 18, and the terminating zero brings the
    // maximum to 20.
    EXPECT_EQ(s.Length, 18u);
    EXPECT_EQ(s.MaximumLength, 20u);
    // The built-in module does not offer each native call.
    EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
}

TEST(NtCalls, RefuseMissingArgumentsAndClosedHandles)
{
    HANDLE h = nullptr;
    IO_STATUS_BLOCK io{};
    // The null argument is the object attributes; the status is that of an invalid parameter, and
    // the one below that of an invalid handle.
    EXPECT_EQ(NtOpenFile(&h, 0, nullptr, &io, 0, 0), static_cast<NTSTATUS>(0xC000000D));
    EXPECT_EQ(NtClose(reinterpret_cast<HANDLE>(0x7777)), static_cast<NTSTATUS>(0xC0000008));
    EXPECT_EQ(NtFsControlFile(reinterpret_cast<HANDLE>(0x7777), nullptr, nullptr, nullptr, &io, 0, nullptr, 0,
                              nullptr, 0),
              static_cast<NTSTATUS>(0xC0000008));
}

} // namespace
