// The log writer: levels and masks from the environment, the line layout,
// event reports by key, concurrent writers and the fallback file. The
// settings are read once per process, so each case runs in a child.
#include "oxav_log.h"

#include "../../../platform/win32/eventlog_fixture.h"

#include "qv/machine.h"
#include "qvtest/require.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace oxav_log_test
{

namespace
{

// Drives the log writer and reads back what it left in the module's log file and in the event log.
// The fixture builds a temporary machine whose registry and directory tree agree on the log
// folder; a test then usually writes in a forked child and checks the results in the parent. Entry
// holds the parts of an event record that the tests compare. The last tests call the insert
// formatter directly and need no machine.
struct Entry {
    std::string source;
    std::vector<std::string> strings;
    DWORD id;
    WORD type, category;
};

class LogWriter : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the event log takes entries from administrators only");
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-migcore-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The folder that stands for drive C on this machine. It has to match the ZarvoCommonDir
        // value set below, or file() would look in the wrong place.
        std::filesystem::create_directories(dir + "/fs/C/Program Files/oxa/ZarvoCommon/logs");
        qv::set_machine_dir(dir);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // An array and not a pointer, so that sizeof gives the text's length with its terminator.
        const char common[] = "C:\\Program Files\\oxa\\ZarvoCommon\\";
        ASSERT_EQ(RegSetValueExA(key, "ZarvoCommonDir", 0, REG_SZ, reinterpret_cast<const BYTE *>(common),
                                 sizeof common),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Variables set in the caller's shell would pass to the child and change the defaults
        // under test.
        for (const char *v : {"ZARVO_LOG_LEVEL", "ZARVO_DEBUG_LOG_MASK", "ZARVO_DEBUG_TOEVENTLOG"})
            unsetenv(v);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        // dir is still empty if SetUp stopped before making the directory, and then there is
        // nothing to remove.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    // Runs `body` in a child with the given environment; true when it ended
    // normally.
    bool in_child(const std::vector<std::pair<const char *, const char *>> &env,
                  const std::function<void()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            for (auto &[name, value] : env)
                setenv(name, value, 1);
            body();
            // _exit skips the exit handlers and the flush of stdio buffers copied from the parent.
            // The status is 0 whatever an EXPECT in the body found, so checks belong in the
            // parent, on the files and events left behind.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string file(const std::string &module)
    {
        // A file that was never written reads as an empty string.
        std::ifstream in(dir + "/fs/C/Program Files/oxa/ZarvoCommon/logs/" + module + ".log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<Entry> entries()
    {
        std::vector<Entry> out;
        HANDLE log = OpenEventLogA(nullptr, "Application");
        if (!log)
            return out;
        std::vector<uint8_t> buffer(1 << 16);
        DWORD got = 0, needed = 0;
        // One read of up to 65536 bytes, oldest entry first; the tests index the result in the
        // order of their calls.
        if (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                          static_cast<DWORD>(buffer.size()), &got, &needed))
            for (ParsedEventRecord &r : parse_event_records(buffer.data(), got))
                out.push_back({r.source, r.strings, r.head.EventID, r.head.EventType, r.head.EventCategory});
        CloseEventLog(log);
        return out;
    }
    std::string dir;
};

TEST_F(LogWriter, LevelsAndTheDebugMaskComeFromTheEnvironment)
{
    struct Case {
        const char *level; // null: no variable
        const char *mask;  // null: no variable
        const char *written;
    } cases[] = {
        {nullptr, nullptr, "PEWI"}, {"Debug", nullptr, "PEWID"}, {"debug", nullptr, "PEWI"},
        {"Error", nullptr, "PE"},   {"Debug", "0", "PEW"},       {"Debug", "2", "PEWID"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // A new module name per case gives a new file, so lines of an earlier case aren't counted.
        std::string module = "levels" + std::to_string(n++);
        std::vector<std::pair<const char *, const char *>> env;
        if (c.level)
            env.push_back({"ZARVO_LOG_LEVEL", c.level});
        if (c.mask)
            env.push_back({"ZARVO_DEBUG_LOG_MASK", c.mask});
        ASSERT_TRUE(in_child(env, [&] {
            const char *letters = "PEWID";
            for (int level = 0; level <= OXAV_EVENT_DEBUG; ++level)
                Oxav_Log(module.c_str(), level, "UMD", 2, 0, "line %c", letters[level]);
        }));
        std::string written, text = file(module);
        for (const char *letter = "PEWID"; *letter; ++letter)
            if (text.find(std::string("line ") + *letter) != std::string::npos)
                written += *letter;
        EXPECT_EQ(written, c.written) << (c.level ? c.level : "-") << " " << (c.mask ? c.mask : "-");
    }
}

TEST_F(LogWriter, ALineCarriesDateTimeComponentAndLevel)
{
    ASSERT_TRUE(in_child({}, [] {
        Oxav_Log("layout", OXAV_EVENT_WARNING, "API", -1, 0, "value %d of %s", 7, "x");
        // A level outside the mask is dropped.
        Oxav_Log("layout", 9, "API", -1, 0, "odd level");
    }));
    std::string text = file("layout");
    std::regex line(R"(\d{1,2}/\d{1,2}/\d{4}:\d{1,2}:\d{2}:\d{2} (AM|PM):API: Warning: value 7 of x \r\n)");
    // Matches the entire text, so a second line from the dropped call would fail here too.
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogWriter, AKeyReportsItsEventOnlyWithTheRightNumberOfStrings)
{
    // Five calls give two events. Key 9001 takes one string from the message: the first call
    // supplies harddisk3, while the second has two conversions and reaches only the file.
    ASSERT_TRUE(in_child({}, [] {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "UMD", -1, 9001, "open failed: %s", "harddisk3");
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "UMD", -1, 9001, "open failed: %s %d", "harddisk3", 5);
        Oxav_Log("oxavAudit", OXAV_EVENT_INFO, "DAVO", -1, 4096, "audit %08x", 0xbeefu);
        Oxav_Log("misc", OXAV_EVENT_ERROR, "UMD", -1, 14006, "never an event %d", 1);
        Oxav_Log("misc", OXAV_EVENT_ERROR, "UMD", -1, 0, "no key");
    }));
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].source, "OxavLogMsgs");
    // The top two bits of a Windows event ID are its severity: 0xC... is an error and 0x4...
    // informational, in step with the types checked below.
    EXPECT_EQ(e[0].id, 0xC1110232u);
    // The component is put in front of the strings taken from the message.
    EXPECT_EQ(e[0].strings, (std::vector<std::string>{"UMD", "harddisk3"}));
    EXPECT_EQ(e[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e[0].category, OXAV_LOG_CATEGORY_DAVO);
    EXPECT_EQ(e[1].id, 0x4111021Cu);
    // Inserts are text already formatted by their conversion, so %08x turns 0xbeef into 0000beef.
    EXPECT_EQ(e[1].strings, (std::vector<std::string>{"DAVO", "0000beef"}));
    EXPECT_EQ(e[1].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(e[1].category, OXAV_LOG_CATEGORY_AUDIT);
    EXPECT_NE(file("DAVO").find("open failed: harddisk3 5"), std::string::npos);
}

TEST_F(LogWriter, TheCopySwitchReportsALineWithoutAKeyAsItsOnlyString)
{
    ASSERT_TRUE(in_child({{"ZARVO_DEBUG_TOEVENTLOG", "1"}},
                         [] { Oxav_Log("copy", OXAV_EVENT_ERROR, "UMD", -1, 0, "disk %d lost", 4); }));
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 0xC1110004u);
    EXPECT_EQ(e[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e[0].category, 0);
    ASSERT_EQ(e[0].strings.size(), 1u);
    // The file holds just this line, so the event's string must equal it entirely, date and line
    // ending included.
    EXPECT_EQ(e[0].strings[0], file("copy"));
}

TEST_F(LogWriter, ARefusedCommandIsAuditedUnderDavo)
{
    OxavUtil_audit_cmd();
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 1u);
    // This audit goes in under its own source, unlike the keyed events, which use OxavLogMsgs.
    EXPECT_EQ(e[0].source, "DAVO");
    EXPECT_EQ(e[0].id, 0x41110002u);
    EXPECT_EQ(e[0].strings,
              std::vector<std::string>{"oxavAudit: Info: cmd=zarvomig: Insufficient user privilege."});
}

TEST_F(LogWriter, LinesOfEightThreadsNeverInterleave)
{
    ASSERT_TRUE(in_child({}, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                // One repeated letter per thread, so a piece of another thread's line would break
                // the run.
                std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i)
                    Oxav_Log("threads", OXAV_EVENT_INFO, "UMD", -1, 0, "%s", payload.c_str());
            });
        for (auto &t : threads)
            t.join();
    }));
    std::istringstream in(file("threads"));
    std::string line;
    int lines = 0;
    // One letter and 199 repeats make the 200 of the payload. getline removes the \n but keeps the
    // \r, which the pattern therefore expects.
    std::regex whole(R"(.*: Info: ([a-h])\1{199} \r)");
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    // 8 threads with 50 lines each; a lost line shows up here even if the others are whole.
    EXPECT_EQ(lines, 400);
}

TEST_F(LogWriter, APathOf260CharactersWritesTheFallbackFile)
{
    // The folder takes 38 characters and the extension 4, so 218 m's bring the path to exactly
    // 260, not counting a terminator.
    std::string module(260 - strlen("C:\\Program Files\\oxa\\ZarvoCommon\\logs\\") - strlen(".log"), 'm');
    std::filesystem::path was = std::filesystem::current_path();
    // The fallback file is created in the current directory, which the child inherits at fork, so
    // the change has to come first. It is undone before the ASSERT, or a failure would leave later
    // tests in a directory that TearDown deletes.
    std::filesystem::current_path(dir);
    bool ran = in_child({}, [&] { Oxav_Log(module.c_str(), OXAV_EVENT_ERROR, "UMD", -1, 0, "long one"); });
    std::filesystem::current_path(was);
    ASSERT_TRUE(ran);
    std::ifstream in(dir + "/davo");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("UMD: Error: long one \r\n"), std::string::npos);
}

TEST_F(LogWriter, TheDirectoryIsTheCommonDirectorysLogsFolder)
{
    EXPECT_STREQ(Oxav_LogDir(), "C:\\Program Files\\oxa\\ZarvoCommon\\logs\\");
}

// Turns a variable argument list into the va_list the formatter takes.
int inserts(char *out, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = Oxav_LogFormatInserts(out, size, format, args);
    va_end(args);
    return n;
}

TEST(LogInserts, EveryConversionGivesOneString)
{
    // Variable arguments can't be stored in a table, so each row wraps its call in a lambda and
    // repeats the format; the first copy only labels failures, and both have to be kept the same.
    struct Case {
        const char *format;
        std::function<int(char *, size_t)> call;
        std::vector<std::string> strings;
    };
    // Target for %n, which must use up its pointer argument but give no string. %y must use up
    // none, or %d would not receive the 6.
    int ignored = 0;
    const Case cases[] = {
        {"plain %% text", [&](char *o, size_t s) { return inserts(o, s, "plain %% text"); }, {}},
        {"%d|%5i|%-4u|%+d",
         [&](char *o, size_t s) { return inserts(o, s, "%d|%5i|%-4u|%+d", -3, 42, 7u, 5); },
         {"-3", "   42", "7   ", "+5"}},
        {"%#x %04X %o",
         [&](char *o, size_t s) { return inserts(o, s, "%#x %04X %o", 255u, 10u, 8u); },
         {"0xff", "000A", "10"}},
        {"%*d %-*d %.*s",
         [&](char *o, size_t s) { return inserts(o, s, "%*d %-*d %.*s", 3, 1, -3, 2, 2, "abc"); },
         {"  1", "2  ", "ab"}},
        {"%I64d %I32u %lld %hd",
         [&](char *o, size_t s) {
             // Each value shows the width that is read: -1 shifted by 40 needs 64 bits, 4000000000
             // is beyond a signed 32-bit integer, and 65537 is 0x10001, whose low 16 bits are 1.
             return inserts(o, s, "%I64d %I32u %lld %hd", int64_t(-1) << 40, 4000000000u, 9ll, 65537);
         },
         {std::to_string(int64_t(-1) << 40), "4000000000", "9", "1"}},
        {"%c %s %s",
         [&](char *o, size_t s) { return inserts(o, s, "%c %s %s", 'q', "t", (const char *)nullptr); },
         {"q", "t", "(null)"}},
        {"%p %P",
         [&](char *o, size_t s) { return inserts(o, s, "%p %P", (void *)0xabc, (void *)0xabc); },
         {"0x0000000000000abc", "0X0000000000000ABC"}},
        {"%n%y%d", [&](char *o, size_t s) { return inserts(o, s, "%n%y%d", &ignored, 6); }, {"6"}},
    };
    for (const Case &c : cases) {
        char out[256];
        // Filled with Z so that a missing terminator shows up as extra characters.
        memset(out, 'Z', sizeof out);
        int n = c.call(out, sizeof out);
        // Has to stop the test on a mismatch, because the loop below walks n strings and would run
        // into bytes never written.
        ASSERT_EQ(n, static_cast<int>(c.strings.size())) << c.format;
        std::vector<std::string> got;
        // The strings lie end to end, each closed by its own terminator, so the next starts one
        // past it.
        for (const char *p = out; static_cast<int>(got.size()) < n; p += strlen(p) + 1)
            got.push_back(p);
        EXPECT_EQ(got, c.strings) << c.format;
    }
}

TEST(LogInserts, AShortBufferStopsWritingButCountsEveryString)
{
    char out[6];
    // "abc" and its terminator take 4 of the 6 bytes, which leaves room for "d" and a terminator.
    // Nothing of the third string fits, yet the result is still 3, so a caller can't take the
    // count as proof that all the text is there.
    EXPECT_EQ(inserts(out, sizeof out, "%s %s %s", "abc", "defgh", "i"), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_STREQ(out + 4, "d");
    va_list none{};
    // The list holds no arguments, so the null buffer has to be refused before %d reads one.
    EXPECT_EQ(Oxav_LogFormatInserts(nullptr, 4, "%d", none), -1);
}

} // namespace

} // namespace oxav_log_test
