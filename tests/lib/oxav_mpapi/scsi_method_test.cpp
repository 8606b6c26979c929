// Private slot 4 over the snapshot fixture's volumes (harddisk1 and
// harddisk2, two paths each over buses 0 and 1) and a scripted directed-I/O
// command: the path a name selects, the event that records the command, and
// what is refused before anything is sent.
#include "manage_test_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_scsi.h"
#include "oxav_mpapi/mpx_directed_io.h"

namespace scsi_method_test
{

namespace
{

using managefix::Key;

// One key for two uses: the script answers under it, and directed() counts the recorded commands
// that equal it.
const Key kDirected{"Mpx", 15};

class ScsiMethod : public managefix::SnapshotDriver
{
protected:
    // Set in the constructor, so it already holds when the base SetUp() runs.
    ScsiMethod() { pseudoNames = true; }
    void SetUp() override
    {
        managefix::SnapshotDriver::SetUp();
        // A skip or fatal failure in the base SetUp() returns only from that function, so it has
        // to be checked here before the fixture is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Stands in for the driver: it notes which path was chosen and fills in a good completion.
        // driverAnswer is read when the command arrives, so a test can change it after SetUp().
        script[kDirected] = [this](void *data, int32_t) {
            auto *d = static_cast<DirectedIoRequest *>(data);
            pathId = d->pathId;
            d->commandStatus = 0;
            d->scsiStatus = 0;
            d->transferred = 36;
            return driverAnswer;
        };
        // The volumes must exist before the refresh, which builds the snapshot that names are
        // looked up in.
        populate(2, 2);
        qvmp_StatusMsg_t st;
        ASSERT_EQ(qvmp_SessionRefresh(session, &st), 0);
        // The request keeps pointing at this member, so send() changes the device by rewriting
        // name alone.
        request.devName = name;
        // A six-byte SCSI INQUIRY. Its allocation length, 0xFF in byte 4, equals the 255 bytes of
        // data that are attached as the buffer below.
        request.cdb = ZarvoSCSICdb_t{{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}, 6, 0, 0, 0, 1, 15, 0};
        request.cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
        request.cdb.nExtendedDataBytes = sizeof data;
    }
    void TearDown() override
    {
        // The simulator flag is state of the process, not of the session, and would otherwise stay
        // set for the tests that follow.
        MpapiState()->simulator = 0;
        snapfix::Library::TearDown();
    }
    int send(const char *device)
    {
        snprintf(name, sizeof name, "%s", device);
        // Clears what earlier sends recorded, so directed() afterwards speaks of this send alone.
        forget();
        return qvmp_PvtScsiMethod(session, &id, &request, &s);
    }
    size_t directed()
    {
        size_t n = 0;
        for (const Key &k : commands())
            n += k == kDirected;
        return n;
    }
    std::string last_event()
    {
        std::vector<std::string> all = events();
        return all.empty() ? "" : all.back();
    }

    char name[QVMP_SCSI_NAME_BYTES] = {};
    uint8_t data[255] = {};
    qvmp_pvtScsiInfo_t request{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s{};
    uint32_t pathId = 0;
    uint32_t driverAnswer = 0;
};

TEST_F(ScsiMethod, APseudoNameGoesDownItsFirstPathAndACtdNameDownThatPath)
{
    // The scripted ids rise by volume and then by path. harddisk2 takes its first path, 102,
    // whereas c1t1d1 names the same volume's path on bus 1 and gets 103.
    const struct {
        const char *device;
        uint32_t pathId;
    } cases[] = {{"harddisk2", 102}, {"harddisk1", 100}, {"c1t1d1", 103}, {"c0t0d0", 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(send(c.device), 0) << s.errStatus << " " << std::hex << s.errNo;
        EXPECT_EQ(directed(), 1u);
        EXPECT_EQ(pathId, c.pathId);
        EXPECT_EQ(request.status.cmdStatus, 0u);
        // The figure set by the script, 36, comes back to the caller, not the 255 bytes offered.
        EXPECT_EQ(request.status.nBytesXfered, 36u);
        std::string line =
            std::string("Succeeded sending SCSI CDB(h):12 00 00 00 ff 00, flag(h):1; status(h):0 to ") +
            c.device;
        std::string event = last_event();
        ASSERT_GE(event.size(), line.size()) << event;
        // Only the end of the event is compared, because text before the line may vary.
        EXPECT_EQ(event.substr(event.size() - line.size()), line);
        EXPECT_EQ(event.rfind("MPAPI: Info: ", 0), 0u) << event;
    }
}

TEST_F(ScsiMethod, WhatCannotBeSentIsRefusedBeforeTheDriverSeesIt)
{
    ASSERT_EQ(send("harddisk9"), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_STREQ(s.data, "Bad dev value harddisk9, or not under Quorvanel control.");
    request.cdb.nCommandBytes = 17;
    size_t before = events().size();
    ASSERT_EQ(send("harddisk1"), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(events().size(), before);
    // The length is made valid again, which leaves the simulator flag as the reason for the next
    // refusal.
    request.cdb.nCommandBytes = 6;
    MpapiState()->simulator = 1;
    ASSERT_EQ(send("harddisk1"), -1);
    EXPECT_STREQ(s.data, "Not support for simulator.");
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(directed(), 0u);
    EXPECT_EQ(qvmp_PvtScsiMethod(session, nullptr, &request, &s), -1);
    EXPECT_EQ(qvmp_PvtScsiMethod(session, &id, &request, nullptr), -1);
}

TEST_F(ScsiMethod, ADriverRefusalIsLoggedAsFailedAndThenAsAnInternalError)
{
    driverAnswer = 0xC0000010;
    ASSERT_EQ(send("harddisk1"), -1);
    // The driver's value is passed on unchanged in errNo, and errStatus -3 sets this apart from
    // the -2 of a refused request.
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, 0xC0000010u);
    std::vector<std::string> all = events();
    // Two events are needed before the last but one can be indexed: the failed command comes
    // first, the internal error after it.
    ASSERT_GE(all.size(), 2u);
    EXPECT_NE(all[all.size() - 2].find("Failed sending SCSI CDB(h):12 00 00 00 ff 00, flag(h):1"),
              std::string::npos)
        << all[all.size() - 2];
    EXPECT_NE(all.back().find("Internal error occured."), std::string::npos) << all.back();
}

TEST_F(ScsiMethod, TheLineKeepsWithinItsLengthForTheLongestName)
{
    // The longest name that still fits with its terminator, so send() does not cut it.
    std::string longest(QVMP_SCSI_NAME_BYTES - 1, 'c');
    EXPECT_EQ(send(longest.c_str()), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // Only the start is checked, since a name this long need not fit whole into the message.
    EXPECT_EQ(std::string(s.data).rfind("Bad dev value cc", 0), 0u);
}

} // namespace
} // namespace scsi_method_test
