// The resource compiler's scripts and errors, and the resources of images:
// a library read as a data file (the tray monitor's), the test program's own
// section (strings by language, a bitmap with its mask colour, a dialog
// handed to the dialog host), and damaged or missing images.
#include "qv/machine.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/resources.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace resources_test
{
namespace
{

namespace fs = std::filesystem;

// The exit code and combined output of a command; status is -1 if it did not start or did not exit
// normally.
struct Outcome {
    int status;
    std::string output;
};

// Runs the command through the shell with its error stream joined to the output, as popen captures
// only standard output. The command is not quoted here, so callers must pass text that the shell
// splits as they intend.
Outcome run(const std::string &command)
{
    Outcome r{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buffer[512];
    // Reads until the command closes its output, before pclose waits for it; a command with much
    // to say could otherwise not finish. Lines over 511 characters arrive in pieces and are joined
    // again.
    while (fgets(buffer, sizeof buffer, p))
        r.output += buffer;
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Shares one machine directory among the tests of the suite, so a file that one test adds is there
// for those that run after it.
class Resources : public ::testing::Test
{
protected:
    // Builds a small C: drive under the temporary directory, then makes that directory the current
    // machine. The library is copied in as oxazarres.so, while the tests ask for oxazarres.dll.
    // text.dll is plain text and serves as the damaged image.
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/qv-res-XXXXXX";
        // mkdtemp replaces the X characters in the array it is given, so the pattern must be a
        // writable array and not a literal.
        dir_ = mkdtemp(pattern);
        fs::create_directories(dir_ + "/fs/C/Program Files/OXA/ZarvoCommon");
        fs::copy_file(OXAZARRES_PATH, dir_ + "/fs/C/Program Files/OXA/ZarvoCommon/oxazarres.so");
        std::ofstream(dir_ + "/fs/C/Program Files/OXA/ZarvoCommon/text.dll") << "not an image";
        qv::set_machine_dir(dir_);
    }
    // The error_code overload does not throw, so a failed clean-up cannot turn into a test
    // failure.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    static std::string dir_;
};

std::string Resources::dir_;

const char *const kLibrary = "C:\\Program Files\\OXA\\ZarvoCommon\\oxazarres.dll";

TEST(Qvrc, ABadScriptFailsAtItsLine)
{
    struct Case {
        const char *script;
        int line;
        const char *why;
    };
    const Case cases[] = {
        {"STRINGTABLE\nBEGIN\n 5 \"x\"\n 6 oops\nEND\n", 4, "expected a quoted text"},
        {"STRINGTABLE\nBEGIN\n IDS_NONE \"x\"\nEND\n", 3, "unknown name IDS_NONE"},
        {"1 ICON \"missing.ico\"\n", 1, "cannot read missing.ico"},
        {"\n\n7 WIDGET\n", 3, "unknown resource kind WIDGET"},
        {"9 DIALOGEX 0, 0, 10, 10\nBEGIN\n  SLIDER \"s\", 1, 0, 0, 5, 5\nEND\n", 3, "unknown control SLIDER"},
        {"STRINGTABLE\nBEGIN\n 5 \"x\"\n 5 \"y\"\nEND\n", 4, "resource 5 is defined twice"},
        {"STRINGTABLE\nBEGIN\n 5 \"open\nEND\n", 3, "unterminated string"},
        {"STRINGTABLE\nBEGIN\n 5 \"x\"\n", 4, "STRINGTABLE without END"},
    };
    char pattern[] = "/tmp/qv-rc-XXXXXX";
    std::string dir = mkdtemp(pattern);
    for (const Case &c : cases) {
        std::ofstream(dir + "/bad.rc") << c.script;
        // QVRC_PATH is the compiler under test; its arguments are the script and the file to
        // generate.
        Outcome r = run(std::string(QVRC_PATH) + " " + dir + "/bad.rc " + dir + "/out.cpp");
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_NE(r.output.find("bad.rc(" + std::to_string(c.line) + "): error: " + c.why), std::string::npos)
            << r.output;
        // A failed run must leave no generated file, which a build could take for a good one. All
        // rows share this path, so a leftover would also show in the rows after it.
        EXPECT_FALSE(fs::exists(dir + "/out.cpp")) << c.script;
    }
    fs::remove_all(dir);
}

TEST_F(Resources, TheMonitorsLibraryReadsAsData)
{
    // Loaded as data, so the test reads the library's resources without asking for its code to be
    // run.
    HMODULE library = LoadLibraryExA(kLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr) << GetLastError();
    struct Text {
        UINT id;
        const char *text;
    };
    const Text texts[] = {
        {61232, "Quorvanel"},
        {61235, "Quorvanel &Administrator..."},
        {61236, "Quorvanel Administrator"},
        {61237, "Please locate the folder containing the Quorvanel Administrator"},
        {61238, "OxaAdminSvr.exe"},
        {61241, "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv"},
    };
    for (const Text &t : texts) {
        char text[260];
        // The return value is the number of characters copied, without the terminator.
        EXPECT_EQ(LoadStringA(library, t.id, text, sizeof text), static_cast<int>(strlen(t.text)));
        EXPECT_STREQ(text, t.text);
    }
    char cut[6];
    // Six bytes hold five characters and the terminator, so "Quorvanel" is cut to "Quorv". The
    // call still counts as a success and returns 5.
    EXPECT_EQ(LoadStringA(library, 61232, cut, sizeof cut), 5);
    EXPECT_STREQ(cut, "Quorv");
    // An absent string gives 0, and the last error tells the reason.
    EXPECT_EQ(LoadStringA(library, 61299, cut, sizeof cut), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    for (WORD id : {102, 103, 105, 106}) {
        auto icon = static_cast<HICON>(LoadImageA(library, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, 0));
        ASSERT_NE(icon, nullptr) << id;
        QvIconInfo info{};
        ASSERT_TRUE(QvGetIconInfo(icon, &info));
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.height, 16);
        // The name ties the icon to its source, module and resource number, for example
        // "oxazarres.dll#102".
        EXPECT_EQ(std::string(info.name), "oxazarres.dll#" + std::to_string(id));
        // Drawn on a clear ground: the top row's middle shows through.
        EXPECT_EQ(info.pixels[7], 0u) << id;
        EXPECT_TRUE(DestroyIcon(icon));
    }
    // Icon 106 also comes at 32 pixels.
    auto big = static_cast<HICON>(LoadImageA(library, MAKEINTRESOURCEA(106), IMAGE_ICON, 32, 32, 0));
    QvIconInfo info{};
    ASSERT_TRUE(QvGetIconInfo(big, &info));
    // Asking for 32 must select the larger picture; getting 16 would mean the size asked for was
    // ignored.
    EXPECT_EQ(info.width, 32);
    DestroyIcon(big);

    char value[64];
    EXPECT_TRUE(QvQueryVersionValue(library, "OriginalFilename", value, sizeof value));
    EXPECT_STREQ(value, "oxazarres.dll");
    EXPECT_TRUE(FreeLibrary(library));
}

TEST_F(Resources, DamagedOrMissingImagesAreRefused)
{
    struct Case {
        const char *path;
        DWORD error;
    };
    const Case cases[] = {
        {"C:\\Program Files\\OXA\\ZarvoCommon\\text.dll", ERROR_BAD_EXE_FORMAT},
        {"C:\\Program Files\\OXA\\ZarvoCommon\\none.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Nowhere\\oxazarres.dll", ERROR_MOD_NOT_FOUND},
    };
    for (const Case &c : cases) {
        // The last error is cleared first, so the code read afterwards must have been set by this
        // load and not by an earlier row.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExA(c.path, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    // A section whose entry points past its end: the whole image is refused.
    std::string image = dir_ + "/fs/C/Program Files/OXA/ZarvoCommon/broken.dll";
    // Works on a copy of the good library, so that only the altered entry can be the reason for
    // the refusal.
    fs::copy_file(OXAZARRES_PATH, image, fs::copy_options::overwrite_existing);
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    // Reads the whole file through the stream's buffer. The extra parentheses keep the line from
    // being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = bytes.find("QVRS");
    ASSERT_NE(at, std::string::npos);
    // The position is counted from the marker found above, so it does not depend on where the
    // section lies in the image. The seek is also required between reading and writing on one file
    // stream.
    f.seekp(static_cast<std::streamoff>(at + 12 + 8)); // the first entry's offset
    // Little-endian 0x7FFFFFFF, the largest positive 32-bit number, far past the end of the
    // section.
    const char huge[4] = {'\xff', '\xff', '\xff', '\x7f'};
    f.write(huge, 4);
    // Closing flushes the change to disk; the load that follows must see the altered bytes.
    f.close();
    SetLastError(0);
    EXPECT_EQ(
        LoadLibraryExA("C:\\Program Files\\OXA\\ZarvoCommon\\broken.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(OwnResources, FoundByTypeNameAndLanguage)
{
    // The failing rows separate the three levels of the search: an unknown language for a known
    // string, an unknown id within a known type, and a type that is not there at all. Each has its
    // own error code.
    struct Case {
        WORD type, id, language;
        DWORD error; // 0: found
    };
    const Case cases[] = {
        {6, 7, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0},
        {6, 7, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), 0},
        {6, 7, 0, 0},
        {6, 7, 0x0407, ERROR_RESOURCE_LANG_NOT_FOUND},
        {6, 99, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {14, 1, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {2, 300, 0, 0},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        HRSRC found = FindResourceExA(nullptr, MAKEINTRESOURCEA(c.type), MAKEINTRESOURCEA(c.id), c.language);
        EXPECT_EQ(found != nullptr, c.error == 0) << c.type << " " << c.id << " " << c.language;
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    HRSRC neutral =
        FindResourceExA(nullptr, RT_STRING, MAKEINTRESOURCEA(7), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    ASSERT_NE(neutral, nullptr);
    // The text is taken by its reported size and compared whole, so the size must be exactly the
    // 13 characters, with no terminator counted.
    EXPECT_EQ(std::string(static_cast<const char *>(LockResource(LoadResource(nullptr, neutral))),
                          SizeofResource(nullptr, neutral)),
              "neutral seven");
    char text[64];
    // The escapes in the script count as the characters they stand for: the tab is one, and each
    // quotation mark is one, which makes 19.
    EXPECT_EQ(LoadStringA(nullptr, 8, text, sizeof text), 19);
    EXPECT_STREQ(text, "tab\there, quote \"q\"");
}

TEST(OwnResources, ABitmapLosesItsMaskColour)
{
    for (UINT flags : {0u, static_cast<UINT>(LR_LOADTRANSPARENT)}) {
        // A width and height of 0 ask for no scaling, and the bitmap comes back as 4 by 2.
        auto bitmap =
            static_cast<HBITMAP>(LoadImageA(nullptr, MAKEINTRESOURCEA(300), IMAGE_BITMAP, 0, 0, flags));
        ASSERT_NE(bitmap, nullptr);
        QvIconInfo info{};
        ASSERT_TRUE(QvGetBitmapInfo(bitmap, &info));
        ASSERT_EQ(info.width, 4);
        ASSERT_EQ(info.height, 2);
        bool clear = flags == LR_LOADTRANSPARENT;
        // Pixels 0 and 7, the first and last of the eight, carry the mask colour. They become 0
        // only with LR_LOADTRANSPARENT; pixel 1 has another colour and must stay the same both
        // times.
        EXPECT_EQ(info.pixels[0], clear ? 0u : 0xFFFF00FFu);
        EXPECT_EQ(info.pixels[7], clear ? 0u : 0xFFFF00FFu);
        EXPECT_EQ(info.pixels[1], 0xFF0000FFu);
        EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap)));
    }
}

TEST(OwnResources, ADialogGoesToTheDialogHost)
{
    // The module's dialogs are added before one is created by number; the result must show at
    // least one.
    EXPECT_GE(QvAddModuleDialogs(nullptr), 1);
    // The procedure returns FALSE for each message, which leaves the handling to the dialog's
    // defaults. It captures nothing, so it converts to the plain function pointer needed here.
    HWND dialog = CreateDialogParamA(
        nullptr, MAKEINTRESOURCEA(301), nullptr, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; },
        0);
    ASSERT_NE(dialog, nullptr);
    char caption[32];
    GetWindowTextA(dialog, caption, sizeof caption);
    EXPECT_STREQ(caption, "Scripted");
    HWND edit = GetDlgItem(dialog, 10);
    ASSERT_NE(edit, nullptr);
    // The mask keeps just the three expected bits, so the comparison demands all of them and
    // ignores other styles that the control may have.
    EXPECT_EQ(GetWindowLongPtrA(edit, GWL_STYLE) & (ES_PASSWORD | ES_NUMBER | WS_CHILD),
              ES_PASSWORD | ES_NUMBER | WS_CHILD);
    // Control 11 must have been created without the visible style.
    EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(dialog, 11), GWL_STYLE) & WS_VISIBLE, 0);
    // The button kind is a number held in the low style bits, not a set of flags, so it is cut out
    // with BS_TYPEMASK and compared whole.
    EXPECT_EQ(GetWindowLongPtrA(GetDlgItem(dialog, IDOK), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    DestroyWindow(dialog);
}

} // namespace
} // namespace resources_test
