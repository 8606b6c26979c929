// Session records, handle numbers and session objects.
#include "fake_dsm.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/session_mem.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace session_mem_test
{

namespace
{

// The session-memory trace area looks its variable up once per process, at
// its first line: set before any test runs, so that its lines can be read.
const int g_traceOn = setenv("MPAPI_SESSMEM_DBG", "1", 1);

// Keeps the addresses in the order in which the destructors ran. It outlives each test, so SetUp()
// empties it. The entries may be compared but not followed, as the objects can be gone.
std::vector<void *> g_destroyed;
void record_destruction(void *data)
{
    g_destroyed.push_back(data);
}

class Sessions : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_SESSION();
        // A driver without volumes: command 1 ends the walk at instance 0.
        dsm.iocmd = [](const std::string &, uint32_t command, void *, int32_t) -> uint32_t {
            return command == 1 ? 3 : 0;
        };
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &status), 0);
        ASSERT_EQ(qvmp_SessionOpen(0, &session, 1, 0, &status), 0);
        g_destroyed.clear();
    }
    // The session is closed before the library is cleaned up. Objects still in it may add to
    // g_destroyed here, which the next SetUp() clears.
    void TearDown() override
    {
        qvmp_SessionClose(session, 0, 0, &status);
        qvmp_CleanUp(0, 0, &status);
    }
    // Makes an object whose destruction is recorded. The file name is given with directories so
    // that a test can see them cut off in the header.
    void *object(uint64_t bytes, uint32_t type = 0x1001)
    {
        qvmp_ConfigId_t id{0xDEADBEEF, 0, 0};
        return qvmp_SessionObjNew(session, bytes, type, record_destruction, &id, "C:\\src\\x.cpp", 42);
    }
    fakedsm::FakeDsm dsm;
    qvmp_StatusMsg_t status;
    qvmp_Session_t *session = nullptr;
};

// The handle numbers of one process: the first sessions get 33384, 21153.
TEST(SessionHandles, TheFirstTwoSessionsOfAProcessGet33384Then21153)
{
    QV_REQUIRE_SESSION();
    fakedsm::FakeDsm dsm;
    dsm.iocmd = [](const std::string &, uint32_t, void *, int32_t) -> uint32_t { return 0; };
    // In a child, so that the seed is the process's initial one.
    pid_t pid = fork();
    // The child begins with a copy of the parent's state, so the numbers hold only if no session
    // was opened earlier in this process. Its exit code tells the step: 1 for initialising or the
    // first open, 2 for the second open, 3 for wrong numbers. _exit leaves without running the
    // parent's exit handlers or the remaining tests.
    if (pid == 0) {
        qvmp_StatusMsg_t s;
        qvmp_Session_t *a = nullptr, *b = nullptr;
        if (qvmp_Initialize(0, nullptr, &s) != 0 || qvmp_SessionOpen(0, &a, 1, 0, &s) != 0)
            _exit(1);
        // Saved now, because the record must not be read after the close.
        uint32_t first = a->handle;
        qvmp_SessionClose(a, 0, 0, &s);
        if (qvmp_SessionOpen(0, &b, 1, 0, &s) != 0)
            _exit(2);
        _exit(first == 33384 && b->handle == 21153 ? 0 : 3);
    }
    int code = -1;
    waitpid(pid, &code, 0);
    // The value printed is the raw wait status, in which Linux keeps the exit code in the second
    // byte: exit code 3 shows as 768.
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
}

TEST_F(Sessions, LookupGivesTheNumberAndTheNumberTheSession)
{
    uintptr_t number = 0;
    // The first argument picks the direction: 0 turns a session into its number, 1 a number into
    // its session, and any other value, such as the 2 below, is an error.
    ASSERT_EQ(qvmp_SessionLookup(0, 0, session, &number, &status), 0);
    EXPECT_EQ(number, session->handle);
    qvmp_Session_t *found = nullptr;
    ASSERT_EQ(qvmp_SessionLookup(1, static_cast<uint32_t>(number), nullptr, &found, &status), 0);
    EXPECT_EQ(found, session);
    EXPECT_EQ(qvmp_SessionLookup(2, 0, session, &number, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    qvmp_Session_t *other = nullptr;
    ASSERT_EQ(qvmp_SessionOpen(0, &other, 1, 0, &status), 0);
    // The number is kept from before the close, to show that a closed session can no longer be
    // found by it.
    uint32_t closed = other->handle;
    qvmp_SessionClose(other, 0, 0, &status);
    EXPECT_EQ(qvmp_SessionLookup(1, closed, nullptr, &found, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

TEST_F(Sessions, AReleaseInsideAnObjectActsAndOnePastItsEndDoesNot)
{
    auto *data = static_cast<uint8_t *>(object(16));
    ASSERT_NE(data, nullptr);
    // The header lies directly before the data, so the object's own address is enough to reach it.
    auto *h = reinterpret_cast<qvmp_MemHeader_t *>(data - sizeof(qvmp_MemHeader_t));
    EXPECT_EQ(h->mb_magic, 0x4D656D4D676D7400ull);
    // The same magic seen as bytes. On a little-endian machine the low byte, 00, comes first.
    EXPECT_EQ(memcmp(&h->mb_magic, "\x00\x74\x6d\x67\x4d\x6d\x65\x4d", 8), 0);
    EXPECT_STREQ(h->mb_module, "x.cpp");
    EXPECT_EQ(h->mb_line, 42u);
    EXPECT_EQ(h->mb_refCount, 1u);
    // The end address is that of the last byte and not one past it: 16 bytes end at data + 15.
    EXPECT_EQ(h->mb_DataEndAddr, data + 15);
    // Raises the count from 1 to 2 through the last byte, which still belongs to the object. One
    // byte further, data + 16, is refused and leaves the count alone.
    ASSERT_EQ(qvmp_SessionObjAddRef(session, data + 15, &status), 0);
    EXPECT_EQ(qvmp_SessionObjRelease(session, data + 16, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    // From 2 to 1, so the object is still there for the lookup that follows, which turns an inner
    // address into the start.
    EXPECT_EQ(qvmp_SessionObjRelease(session, data + 8, &status), 0);
    EXPECT_EQ(qvmp_SessionObjFindByAddress(session, data + 3), data);
    // From 1 to 0, which takes the object out of the session.
    EXPECT_EQ(qvmp_SessionObjRelease(session, data + 8, &status), 0);
    // Deleted at 0 without its destructor; a further release finds nothing.
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(qvmp_SessionObjFindByAddress(session, data), nullptr);
    EXPECT_EQ(qvmp_SessionObjRelease(session, data, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

TEST_F(Sessions, ZeroBytesGiveNullAndNothingStays)
{
    EXPECT_EQ(object(0), nullptr);
    EXPECT_EQ(session->memList->count, 0u);
    // A valid size does not help when neither a destructor nor an id is given.
    EXPECT_EQ(qvmp_SessionObjNew(session, 8, 0x1001, nullptr, nullptr, "f", 1), nullptr);
    EXPECT_EQ(qvmp_SessionObjNew(nullptr, 8, 0x1001, record_destruction, nullptr, "f", 1), nullptr);
}

TEST_F(Sessions, FindByTypeGivesTheOldest)
{
    void *a = object(8, 0x1005);
    void *b = object(8, 0x1005);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both objects are live and of the same type, so the answer depends on the order of creation
    // alone.
    EXPECT_EQ(qvmp_SessionObjFindByType(session, 0x1005), a);
    EXPECT_EQ(qvmp_SessionObjFindByType(session, 0x1006), nullptr);
}

TEST_F(Sessions, ARefreshRunsTheDestructorsOfWhatIsLeftWithARefCountLine)
{
    void *held = object(8);
    void *extra = object(8);
    // Gives this object a count of 2, so that it is the one expected in the trace, while held
    // stays at 1.
    ASSERT_EQ(qvmp_SessionObjAddRef(session, extra, &status), 0);
    void *deleted = object(8);
    // An explicit delete does not run the destructor either, so this address must be missing from
    // g_destroyed after the refresh.
    ASSERT_EQ(qvmp_SessionObjDel(session, deleted, &status), 0);
    EXPECT_TRUE(g_destroyed.empty());
    // Has to start before the refresh, as the trace lines are written to standard output while it
    // runs.
    testing::internal::CaptureStdout();
    ASSERT_EQ(qvmp_SessionRefresh(session, &status), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_traceOn, 0);
    // Destructors run from the oldest object to the newest, whatever the reference count.
    EXPECT_EQ(g_destroyed, (std::vector<void *>{held, extra}));
    // What is left is the fresh snapshot: the volume snapshot and the array
    // and HBA list holders.
    EXPECT_EQ(session->memList->count, 3u);
    EXPECT_NE(qvmp_SessionObjFindByType(session, 0x1005), nullptr);
    // The type is printed in hexadecimal without a prefix: 0x1001 appears as 1001.
    EXPECT_NE(out.find("DBG: SessionListgObjDel RefCount 2,type=1001"), std::string::npos) << out;
    // A count of 1 is the normal state of an object nobody else holds, so it gets no line.
    EXPECT_EQ(out.find("RefCount 1,"), std::string::npos) << out;
}

TEST_F(Sessions, DeleteRefusesAnAddressWithoutAHeader)
{
    // Ordinary stack memory that the session never handed out.
    uint64_t plain[8] = {};
    EXPECT_EQ(qvmp_SessionObjDel(session, &plain[4], &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvmp_SessionObjDel(session, nullptr, &status), -1);
    // The status may be null too: the call still returns -1 instead of writing to it.
    EXPECT_EQ(qvmp_SessionObjDel(session, nullptr, nullptr), -1);
}

} // namespace
} // namespace session_mem_test
