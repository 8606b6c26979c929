// The KMD store on a booted default machine: the real registry layout and
// the base driver's kernel/user lock.
#include "kmd.h"

#include "machine_fixture.h"
#include "oxav_mpapi/mpapi_status.h"

#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kmd_e2e_test
{

namespace
{

// Exercises the record store from both sides on a booted machine: changes and reads go through the
// Kmd_* calls, while the values and keys under KMD_CONTROL_KEY are read back straight from the
// registry. The suite boots one machine that its tests share, so each test keeps to property names
// of its own and compares KmdSeqNo with a value it has just read or set. Change and Read open and
// close a context of their own at each call, so a result rests on what was stored; Client adds a
// second process for the cases that need one.
class Kmd : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot("KMDHOST"); }
    static void TearDownTestSuite() { Halt(); }
    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the registry is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KMD_CONTROL_KEY, 0, KEY_ALL_ACCESS, &control),
                  ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped early, when the key was never opened.
        if (control)
            RegCloseKey(control);
        machinefix::BootedMachine::TearDown();
    }
    DWORD Dword(const char *name)
    {
        DWORD value = 0, size = sizeof value;
        // A failed query gives 0xDEAD, which keeps a missing value apart from a stored 0.
        if (RegQueryValueExA(control, name, nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size) !=
            ERROR_SUCCESS)
            return 0xDEAD;
        return value;
    }
    bool HasKey(const std::string &path)
    {
        HKEY key;
        if (RegOpenKeyExA(control, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // The `Fields` strings of a record key of the current set, or {"-"}.
    std::vector<std::string> Fields(const std::string &property, const std::string &record)
    {
        // The selector names the live set: 0 with property qv_list and record Rec00001 gives
        // KMD_0\qv_list\Rec00001.
        std::string path =
            std::string(Dword("KmdCurrentControl") ? "KMD_1" : "KMD_0") + "\\" + property + "\\" + record;
        HKEY key;
        if (RegOpenKeyExA(control, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return {"-"};
        char buffer[1024] = {};
        // Two bytes of the zeroed buffer are held back, so the list ends in an empty string even
        // if the stored data has no terminators.
        DWORD size = sizeof buffer - 2;
        RegQueryValueExA(key, "Fields", nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size);
        RegCloseKey(key);
        std::vector<std::string> out;
        // Each string ends in a zero and an empty one ends the list: "n=1", "v=1", "" gives two
        // entries, with s moving on by 4 each time.
        for (const char *s = buffer; *s; s += strlen(s) + 1)
            out.push_back(s);
        return out;
    }
    // One change of its own context: set (or delete, with no value) and flush.
    static int Change(const char *property, const char *name, const char *value, const char *field,
                      bool keyed = false)
    {
        KmdContext *kmd = nullptr;
        uint32_t error = 0;
        if (Kmd_Open(&kmd, &error) != 0)
            return -100;
        KmdPair key = {const_cast<char *>(name), const_cast<char *>(value)};
        KmdPair pair = {const_cast<char *>("v"), const_cast<char *>(field ? field : "")};
        // Deleting a record that does not exist gives 1, which skips the flush and reaches the
        // caller as it is.
        int result = field ? Kmd_SetRecord(kmd, property, &key, keyed, &pair, 1, &error)
                           : Kmd_DeleteRecord(kmd, property, &key, &error);
        if (result == 0)
            result = Kmd_Flush(kmd, &error);
        Kmd_Close(kmd, &error);
        return result;
    }
    static std::string Read(const char *property, const char *name, const char *value)
    {
        KmdContext *kmd = nullptr;
        uint32_t error = 0;
        if (Kmd_Open(&kmd, &error) != 0)
            return "no context";
        KmdPair key = {const_cast<char *>(name), const_cast<char *>(value)};
        KmdPair *pairs = nullptr;
        uint32_t count = 0;
        std::string out = "none";
        // Only the first pair is reported, and the key does not come first: the record n=1 with
        // v=b reads as "v=b". A failed read and an empty result both leave "none".
        if (Kmd_GetRecord(kmd, property, &key, &pairs, &count, &error) == 0 && count)
            out = std::string(pairs[0].name) + "=" + pairs[0].value;
        Kmd_FreePairs(pairs, count);
        Kmd_Close(kmd, &error);
        return out;
    }
    // Starts the second process; its standard output comes through *out.
    pid_t Client(std::vector<std::string> args, int *out)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            // The client finds its machine through this variable, so it works on the same registry
            // as the test.
            setenv("QV_MACHINE", machine_.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(KMD_CLIENT_PATH)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KMD_CLIENT_PATH, argv.data());
            // Reached only if execv fails; _exit ends the forked copy without running the test
            // program's own exit handling.
            _exit(127);
        }
        // With the parent's write end closed, a read on the pipe ends when the client dies instead
        // of blocking for good.
        close(pipeFds[1]);
        *out = pipeFds[0];
        return pid;
    }
    HKEY control = nullptr;
};

TEST_F(Kmd, ACommitBuildsTheOtherSetAndMovesNumberAndSelector)
{
    ASSERT_EQ(Change("qv_commit", "n", "1", "a"), 0);
    // Taken after a first commit, so the second one has a known start: with selector 0, it must
    // leave selector 1, KMD_1 present and KMD_0 gone.
    const DWORD seq = Dword("KmdSeqNo"), current = Dword("KmdCurrentControl");
    ASSERT_EQ(Change("qv_commit", "n", "1", "b"), 0);
    EXPECT_EQ(Dword("KmdSeqNo"), seq + 1);
    EXPECT_EQ(Dword("KmdCurrentControl"), current ? 0u : 1u);
    EXPECT_TRUE(HasKey(current ? "KMD_0" : "KMD_1"));
    EXPECT_FALSE(HasKey(current ? "KMD_1" : "KMD_0"));
    EXPECT_EQ(Read("qv_commit", "n", "1"), "v=b");
    // The base's own records came along.
    EXPECT_TRUE(HasKey(std::string(current ? "KMD_0" : "KMD_1") + "\\dev_conf"));

    // From the highest number the next commit goes to 1, not to 0.
    DWORD last = 0xFFFFFFFFu;
    ASSERT_EQ(RegSetValueExA(control, "KmdSeqNo", 0, REG_DWORD, reinterpret_cast<BYTE *>(&last), sizeof last),
              ERROR_SUCCESS);
    ASSERT_EQ(Change("qv_commit", "n", "1", "c"), 0);
    EXPECT_EQ(Dword("KmdSeqNo"), 1u);
}

TEST_F(Kmd, RecordsAreReplacedByKeyAndRenumberedAtEachCommit)
{
    for (const char *n : {"1", "2", "3"})
        ASSERT_EQ(Change("qv_list", "n", n, n), 0);
    // Removing the middle of three records closes the gap: n=3 moves from Rec00002 to Rec00001.
    ASSERT_EQ(Change("qv_list", "n", "2", nullptr), 0);
    EXPECT_EQ(Fields("qv_list", "Rec00000"), (std::vector<std::string>{"n=1", "v=1"}));
    EXPECT_EQ(Fields("qv_list", "Rec00001"), (std::vector<std::string>{"n=3", "v=3"}));
    EXPECT_EQ(Fields("qv_list", "Rec00002"), std::vector<std::string>{"-"});
    EXPECT_EQ(Change("qv_list", "n", "9", nullptr), 1);

    ASSERT_EQ(Change("qv_keyed", "k", "a", "1", true), 0);
    ASSERT_EQ(Change("qv_keyed", "k", "a", "2", true), 0);
    // A keyed record carries its key in the registry key's name, so Fields holds v alone, unlike
    // the numbered records above, which list n first.
    EXPECT_EQ(Fields("qv_keyed", "k=a"), std::vector<std::string>{"v=2"});
    EXPECT_EQ(Read("qv_keyed", "k", "a"), "v=2");
}

TEST_F(Kmd, TheGlobalOptionsKeepOnlyWhatIsNotTheirDefault)
{
    // The defaults are 0, 8, 300 and 0 after the flags. The rows run in order on one machine, so
    // the last one shows that going back to the defaults removes the record the row before it
    // wrote.
    struct Case {
        KmdDavoOptions set;
        std::vector<std::string> fields; // of the record, "-" for none
        uint32_t readFlags;
    } cases[] = {
        {{0, 0, 8, 300, 0}, {"-"}, 0},
        {{0, 40, 8, 300, 0}, {"tech=all", "hostcopy_ceiling=40"}, KMD_OPT_HOSTCOPY_CEILING},
        {{0, 0, 3, 60, 1},
         {"tech=all", "hostcopy_active_sessions=3", "hostcopy_ckpt_interval=60", "startup_in_progress=1"},
         KMD_OPT_HOSTCOPY_ACTIVE_SESSIONS | KMD_OPT_HOSTCOPY_CKPT_INTERVAL | KMD_OPT_STARTUP_IN_PROGRESS},
        {{0, 0, 8, 300, 0}, {"-"}, 0},
    };
    for (const Case &c : cases) {
        KmdContext *kmd = nullptr;
        uint32_t error = 0;
        ASSERT_EQ(Kmd_Open(&kmd, &error), 0) << std::hex << error;
        ASSERT_EQ(Kmd_SetDavoOptions(kmd, &c.set, &error), 0) << std::hex << error;
        // There is no flush before this: closing the context commits the pending change, which the
        // registry check below relies on.
        ASSERT_EQ(Kmd_Close(kmd, &error), 0) << std::hex << error;
        EXPECT_EQ(Fields(KMD_DAVO_OPTIONS, "Rec00000"), c.fields);
        ASSERT_EQ(Kmd_Open(&kmd, &error), 0);
        KmdDavoOptions read = {};
        ASSERT_EQ(Kmd_GetDavoOptions(kmd, &read, &error), 0) << std::hex << error;
        Kmd_Close(kmd, &error);
        // The flags were 0 in each row's input; those read back tell which options the record
        // holds.
        EXPECT_EQ(read.flags, c.readFlags);
        EXPECT_EQ(read.ceiling, c.set.ceiling);
        EXPECT_EQ(read.activeSessions, c.set.activeSessions);
        EXPECT_EQ(read.checkpointInterval, c.set.checkpointInterval);
        EXPECT_EQ(read.startupInProgress, c.set.startupInProgress);
    }
}

TEST_F(Kmd, AnotherProcesssCommitIsSeenByTheNextRead)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(Kmd_Open(&kmd, &error), 0) << std::hex << error;
    KmdPair key = {const_cast<char *>("p"), const_cast<char *>("1")};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    // A missing record is a success with count 0. This read also makes the context look at the
    // store before the other process changes it.
    ASSERT_EQ(Kmd_GetRecord(kmd, "qv_other", &key, &pairs, &count, &error), 0);
    EXPECT_EQ(count, 0u);
    int out = -1;
    pid_t child = Client({"qv_other", "p", "1", "from-child"}, &out);
    ASSERT_GT(child, 0);
    close(out);
    int status = 0;
    // The client exits with 0 only after its close has committed, so the next read cannot run too
    // early.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Kmd_GetRecord(kmd, "qv_other", &key, &pairs, &count, &error), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(pairs[0].value, "from-child");
    Kmd_FreePairs(pairs, count);
    Kmd_Close(kmd, &error);
}

TEST_F(Kmd, ARefusedLockFailsAChangeAndChangesNothing)
{
    KmdContext *kmd = nullptr;
    uint32_t error = 0;
    ASSERT_EQ(Kmd_Open(&kmd, &error), 0);
    char kept[sizeof kmd->lockName];
    memcpy(kept, kmd->lockName, sizeof kept);
    // No lock has this name, so taking it fails in both the set and the delete, each giving -3.
    snprintf(kmd->lockName, sizeof kmd->lockName, "qv-no-such-lock");
    const DWORD seq = Dword("KmdSeqNo");
    KmdPair key = {const_cast<char *>("m"), const_cast<char *>("1")};
    KmdPair pair = {const_cast<char *>("v"), const_cast<char *>("x")};
    EXPECT_EQ(Kmd_SetRecord(kmd, "qv_mend", &key, 0, &pair, 1, &error), -3);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(Kmd_DeleteRecord(kmd, "qv_mend", &key, &error), -3);
    EXPECT_EQ(kmd->flags & KMD_CHANGED, 0u);
    // The refused calls left KMD_CHANGED clear, so the flush succeeds without a commit and
    // KmdSeqNo stays where it was.
    EXPECT_EQ(Kmd_Flush(kmd, &error), 0);
    memcpy(kmd->lockName, kept, sizeof kept);
    Kmd_Close(kmd, &error);
    EXPECT_EQ(Dword("KmdSeqNo"), seq);
    EXPECT_EQ(Read("qv_mend", "m", "1"), "none");
}

TEST_F(Kmd, AProcessKilledMidChangeLeavesTheOldSetAndItsLockIsFreed)
{
    ASSERT_EQ(Change("qv_kill", "k", "1", "old"), 0);
    int out = -1;
    pid_t child = Client({"qv_kill", "k", "1", "new", "hold"}, &out);
    ASSERT_GT(child, 0);
    char ready[6] = {};
    // Blocks until the client has made its change and holds the lock; a kill before that would not
    // test a change in progress.
    EXPECT_EQ(read(out, ready, 5), 5);
    close(out);
    EXPECT_STREQ(ready, "ready");
    // SIGKILL cannot be caught, so the client never reaches its Kmd_Close and its change is never
    // committed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Read("qv_kill", "k", "1"), "v=old");
    // Succeeds only if the dead client's lock was released.
    EXPECT_EQ(Change("qv_kill", "k", "1", "after"), 0);
    EXPECT_EQ(Read("qv_kill", "k", "1"), "v=after");
}

TEST_F(Kmd, ARecordKeyWithoutFieldsStopsItsPropertyOnly)
{
    ASSERT_EQ(Change("qv_fine", "f", "1", "ok"), 0);
    std::string set = Dword("KmdCurrentControl") ? "KMD_1" : "KMD_0";
    HKEY broken;
    // Written past the store, into the live set: a record key that has no Fields value.
    ASSERT_EQ(RegCreateKeyExA(control, (set + "\\qv_broken\\Rec00000").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &broken, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(broken);
    // Seen as another process's change.
    DWORD seq = Dword("KmdSeqNo") + 1;
    ASSERT_EQ(RegSetValueExA(control, "KmdSeqNo", 0, REG_DWORD, reinterpret_cast<BYTE *>(&seq), sizeof seq),
              ERROR_SUCCESS);
    EXPECT_EQ(Read("qv_fine", "f", "1"), "v=ok");
    // The machine is shared, so the broken property is taken out again for the tests that follow.
    RegDeleteTreeA(control, (set + "\\qv_broken").c_str());
}

} // namespace

} // namespace kmd_e2e_test
