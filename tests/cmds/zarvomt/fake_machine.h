// A temporary machine whose product key names the stand-in library on its
// C: drive, for the tests that bind a library as zarvomt does; and reply
// documents written in a given dialect.
#pragma once

#include "fake_mpapi.h"

#include "mpapi_client.h"
#include "oxav_mpapi/qvxml.h"
#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// The library's capabilities as method 7 answers them: 6.4.0 build 220 on
// "WINDOWS".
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

// The answers of the connection's handshake (methods -1 and 7) into
// `text`; false for any other method.
inline bool handshake_answer(int32_t method, std::string &text)
{
    if (method == -1)
        text = reply_doc(4, [](MpapiXmlWriter *) { return true; });
    else if (method == 7)
        text = capabilities_doc();
    return method == -1 || method == 7;
}

// A reply of `command` with status word `word` whose records `records`
// writes.
inline std::string command_reply(const char *command, int32_t word,
                                 const std::function<bool(MpapiXmlWriter *)> &records)
{
    return reply_doc(4, [&](MpapiXmlWriter *w) {
        qvmp_StatusMsg_t s{};
        s.version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
        strcpy(s.operatingSystem, "WINDOWS");
        qvmp_ConfigId_t id{1, 2, 3};
        return QvXmlWriteSubSectionVersion(w, "MpapiLibrary", 0, 1) &&
               QvXmlWriteSubSectionVersion(w, command, 0, 1) && qvmp_StatusMsgStruct2Xml(w, &s) &&
               qvmp_ConfigIdStruct2Xml(w, &id) && QvXmlWriteInt32(w, "qvmp_Status_t", word) && records(w) &&
               QvXmlEndElement(w, command) && QvXmlEndElement(w, "MpapiLibrary");
    });
}

// The stand-in library bound as zarvomt binds it, its script answering
// through `answer`; unbound again at the end, with no reply left out.
class BoundLibrary : public testing::Test
{
protected:
    explicit BoundLibrary(const char *(*answer)(int32_t, const char *)) : answer_(answer) {}
    void SetUp() override
    {
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        memset(fake, 0, sizeof *fake);
        fake->answer = answer_;
        qvmp_StatusMsg_t status;
        int context = 0;
        ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t status;
        MpapiLibraryClose(&status);
        EXPECT_EQ(fake->lockDepth, 0);
        EXPECT_EQ(fake->outstandingReply, nullptr);
    }
    FakeMachine machine;
    FakeMpapi *fake = nullptr;

private:
    const char *(*answer_)(int32_t, const char *);
};

} // namespace zarvomttest
