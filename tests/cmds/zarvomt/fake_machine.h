// A temporary machine whose product key names the stand-in library on its
// C: drive, for the tests that bind a library as zarvomt does; and reply
// documents written in a given dialect.
#pragma once

#include "fake_mpapi.h"

#include "oxav_mpapi/qvxml.h"
#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvomttest
{

inline constexpr const char *kLibraryPath = "C:\\Program Files\\OXA\\Quorvanel\\fake_mpapi.dll";

class FakeMachine
{
public:
    FakeMachine()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-fakempapi-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "no temporary directory";
        dir = pattern;
        std::filesystem::create_directories(dir + "/fs/C/Program Files/OXA/Quorvanel");
        std::filesystem::create_symlink(FAKE_MPAPI_PATH,
                                        dir + "/fs/C/Program Files/OXA/Quorvanel/fake_mpapi.so");
        qv::set_machine_dir(dir);
        set_value(REG_SZ, kLibraryPath, strlen(kLibraryPath) + 1);
    }
    ~FakeMachine()
    {
        qv::set_machine_dir("");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    FakeMachine(const FakeMachine &) = delete;
    FakeMachine &operator=(const FakeMachine &) = delete;

    // Writes the library value with `bytes` bytes of `data` (no terminator
    // is added), or removes it for a null `data`.
    void set_value(DWORD type, const void *data, size_t bytes)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (data)
            EXPECT_EQ(RegSetValueExA(key, "liboxav_mpapi_rtl.dll", 0, type, static_cast<const BYTE *>(data),
                                     static_cast<DWORD>(bytes)),
                      ERROR_SUCCESS);
        else
            RegDeleteValueA(key, "liboxav_mpapi_rtl.dll");
        RegCloseKey(key);
    }

    // The script of the library, loaded here once more so that it stays
    // while the binding loads and unloads it.
    FakeMpapi *control()
    {
        if (!module_)
            module_ = LoadLibraryA(kLibraryPath);
        if (!module_)
            return nullptr;
        auto get = reinterpret_cast<FakeMpapi *(*)()>(GetProcAddress(module_, "FakeMpapiControl"));
        return get ? get() : nullptr;
    }

    std::string dir;

private:
    HMODULE module_ = nullptr;
};

// A document in interface version 0.minor whose body `body` writes.
inline std::string reply_doc(uint32_t minor, const std::function<bool(MpapiXmlWriter *)> &body)
{
    uint32_t major0 = 0, minor0 = 0;
    QvXmlGetCurrentVersion(&major0, &minor0);
    QvXmlSetCurrentVersion(0, minor);
    MpapiXmlWriter *w = nullptr;
    std::string out;
    if (QvXmlWriterOpen(&w)) {
        bool ok = body(w);
        size_t size = 0;
        char *text = nullptr;
        if (QvXmlWriterClose(&w, &size, &text) && ok)
            out = text;
        free(text);
    }
    QvXmlSetCurrentVersion(major0, minor0);
    return out;
}

// The capabilities a 6.4 library answers method 7 with.
inline std::string capabilities_doc()
{
    QvXmlCapabilities c{};
    c.versionInfo = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
    strcpy(c.operatingSystem, "WINDOWS");
    strcpy(c.appName, "MPAPI");
    char *doc = nullptr;
    QvXmlWriteCapabilities(&doc, &c);
    std::string text = doc ? doc : "";
    free(doc);
    return text;
}

} // namespace zarvomttest
