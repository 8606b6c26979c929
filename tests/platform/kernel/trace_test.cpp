// Trace sessions and providers in the kernel: a provider's enable word
// follows the sessions that enable it (also one enabled before the provider
// registered), its messages reach each enabling session's file as records,
// and starts, queries and stops answer their codes.
#include "nt/qvk_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace trace_test
{
namespace
{

constexpr GUID kProvider = {0x5D3363FA, 0xD2FD, 0x41AF, {0xAB, 0x13, 0xF6, 0x80, 0x2F, 0xBB, 0x84, 0xB7}};
constexpr GUID kLater = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kMessage = {0x18F04321, 0xB8C7, 0x31BA, {0xCD, 0xA7, 0xD1, 0x8F, 0xF6, 0xB1, 0x87, 0xED}};

// Gives each test a scratch directory for session files and ends all sessions afterwards, so that
// names and enables do not carry over to the next test.
class TraceSessions : public testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("qv_trace_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // Sessions are stopped before their files are deleted beneath them.
        QvkTraceStopAll();
        std::filesystem::remove_all(dir);
    }
    std::string file(const char *name) const { return (dir / name).string(); }
    // Returns the whole file, or an empty string when it cannot be opened; a missing file
    // therefore shows up as a failed search in the caller.
    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
};

TEST_F(TraceSessions, MessagesReachTheSessionsThatEnableTheProvider)
{
    QVK_TRACE_PROVIDER *p = nullptr, *again = nullptr;
    ASSERT_EQ(QvkTraceRegisterProvider(&kProvider, &p), STATUS_SUCCESS);
    ASSERT_EQ(QvkTraceRegisterProvider(&kProvider, &again), STATUS_SUCCESS);
    EXPECT_EQ(p, again); // a driver loaded again gets the same provider
    EXPECT_EQ(QvkTraceEnableFlags(p), 0u);
    // Sent while the enable word is 0. The search for "dropped" in a.etl below proves that it was
    // not kept for a session that enables the provider later.
    QvkTraceMessage(p, &kMessage, 10, "dropped: no session");

    uint64_t a = 0, b = 0;
    ASSERT_EQ(QvkTraceStartSession("Oxav", "C:\\Logs\\a.etl", file("a.etl").c_str(), &a), 0u);
    ASSERT_EQ(QvkTraceStartSession("Other", "C:\\Logs\\b.etl", file("b.etl").c_str(), &b), 0u);
    // The 1 becomes the provider's enable word and the 5 is the level; for kLater below they are 3
    // and 4.
    EXPECT_EQ(QvkTraceEnableProvider(a, &kProvider, 1, 5, TRUE), 0u);
    EXPECT_EQ(QvkTraceEnableFlags(p), 1u);
    QvkTraceMessage(p, &kMessage, 10, "ZX-oxav Info:line one");
    // A session that enabled a provider before it registered has it at once.
    EXPECT_EQ(QvkTraceEnableProvider(b, &kLater, 3, 4, TRUE), 0u);
    QVK_TRACE_PROVIDER *later = nullptr;
    ASSERT_EQ(QvkTraceRegisterProvider(&kLater, &later), STATUS_SUCCESS);
    EXPECT_EQ(QvkTraceEnableFlags(later), 3u);
    EXPECT_EQ(later->enableLevel, 4u);
    QvkTraceMessage(later, &kMessage, 7, "to b");

    char name[64];
    // With handle 0 the session is found by its name; the stop below does the reverse, a handle
    // and no name. The answer is the session's C: path, not the host file it writes.
    EXPECT_EQ(QvkTraceQuerySession(0, "Oxav", name, sizeof name), 0u);
    EXPECT_STREQ(name, "C:\\Logs\\a.etl");
    EXPECT_EQ(QvkTraceStopSession(a, nullptr, name, sizeof name), 0u);
    // Session a was the only one to enable this provider, so its stop brings the word back to 0
    // although b still runs.
    EXPECT_EQ(QvkTraceEnableFlags(p), 0u);
    EXPECT_EQ(QvkTraceEnableProvider(b, &kLater, 0, 0, FALSE), 0u);
    EXPECT_EQ(QvkTraceEnableFlags(later), 0u);

    std::string records = read(file("a.etl"));
    EXPECT_EQ(records.find("dropped"), std::string::npos);
    // What stands before the first tab is not compared. From there on a record is provider,
    // message GUID, number and text, separated by tabs and ended by a newline.
    size_t tab = records.find('\t');
    ASSERT_NE(tab, std::string::npos) << records;
    EXPECT_EQ(records.substr(tab),
              "\t{5D3363FA-D2FD-41AF-AB13-F6802FBB84B7}\t{18F04321-B8C7-31BA-CDA7-D18FF6B187ED}"
              "\t10\tZX-oxav Info:line one\n");
    // Session b enabled only kLater, so its record carries that provider's number 7 and text.
    EXPECT_NE(read(file("b.etl")).find("\t7\tto b\n"), std::string::npos);
}

TEST_F(TraceSessions, StartsQueriesAndStopsAnswerTheirCodes)
{
    // The calls run while the array is being filled, in the order written, and build on each
    // other: "same name" and "same file" need the session from "start", and "stop again" needs the
    // handle of the one just stopped.
    uint64_t h = 0, other = 0;
    char name[8];
    struct Case {
        const char *what;
        ULONG got, want;
    } cases[] = {
        {"start", QvkTraceStartSession("Oxav", "C:\\a", file("a.etl").c_str(), &h), 0},
        {"same name", QvkTraceStartSession("Oxav", "C:\\c", file("c.etl").c_str(), &other), 183},
        {"same file", QvkTraceStartSession("Two", "C:\\a", file("a.etl").c_str(), &other), 161},
        {"no folder", QvkTraceStartSession("Two", "C:\\x\\a", file("x/a.etl").c_str(), &other), 3},
        {"no name", QvkTraceStartSession("", "C:\\a", file("d.etl").c_str(), &other), 87},
        {"query unknown", QvkTraceQuerySession(0, "GlobalLogger", name, sizeof name), 4201},
        {"enable unknown", QvkTraceEnableProvider(999, &kProvider, 1, 5, TRUE), 4201},
        {"stop unknown", QvkTraceStopSession(0, "GlobalLogger", name, sizeof name), 4201},
        {"stop", QvkTraceStopSession(0, "Oxav", name, sizeof name), 0},
        {"stop again", QvkTraceStopSession(h, nullptr, name, sizeof name), 4201},
    };
    // Compared only after all the calls were made, so one wrong code does not hide the rest.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // The path was written by "stop"; the failed "stop again" after it must leave the buffer
    // alone. Its four characters and terminator fit the eight bytes.
    EXPECT_STREQ(name, "C:\\a");
}

} // namespace
} // namespace trace_test
