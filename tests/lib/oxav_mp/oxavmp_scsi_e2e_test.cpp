// SCSI commands down chosen paths of a booted default machine through the
// query library: inquiry data through a path, the identification of a QRT
// path read from its VPD pages once and then from the cache they left, and a
// TEST UNIT READY answered GOOD, then CHECK CONDITION with its sense under a
// fault of the LUN.
#include "mp_machine.h"

#include "qv/san/admin.h"

namespace oxavmp_scsi_e2e_test
{

namespace
{

// Sends SCSI commands through the query library on a simulated machine booted once for the suite,
// and checks the answers against what the fabric recorded or was told to fail. The tests find
// their paths by inquiry vendor rather than by fixed number. One compares counts of recorded CDBs
// around two identifications to tell a device read from a cached one. The other collects the paths
// that answer GOOD, sets a fault on one LUN and sends the same command down those paths again.
class PathCommands : public mpmachine::MpMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("MPRTLSCSIHOST"); }
    void TearDown() override
    {
        // The machine outlives the test, so a fault left set would reach the next one. It is
        // cleared before the base class tears down, and only while the simulator still runs.
        if (alive(simhost_))
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        mpmachine::MpMachine::TearDown();
    }

    // The paths whose inquiry data name the vendor.
    static std::vector<uint32_t> PathsOf(const char *vendor)
    {
        std::vector<uint32_t> found;
        oxavmp_PathInfo_t info{};
        int status = 0;
        // One pair of buffers serves every path queried below and is released once after the loop.
        oxavmp_PathInfoInitialize(&info, &status);
        // Standard inquiry data carry the vendor in the eight bytes from offset 8, padded with
        // blanks. Comparing strlen(vendor) bytes lets "QRT" match "QRT     ". A path whose query
        // fails is left out.
        for (const mpmachine::Device &d : Settled())
            for (uint32_t path : d.paths)
                if (oxavmp_GetPathInfo(static_cast<int>(path), "Mp", &info, &status) == 0 &&
                    memcmp(info.inquiry.data + 8, vendor, strlen(vendor)) == 0)
                    found.push_back(path);
        oxavmp_PathInfoRelease(&info, &status);
        return found;
    }

    // VPD INQUIRY commands the fabric's QRT LUNs were given lately.
    size_t VpdInquiries()
    {
        size_t count = 0;
        for (uint32_t lun = 0; lun < 8; lun++) {
            std::vector<std::vector<uint8_t>> cdbs;
            if (!qv::san::recent_cdbs(fabric_, "qrt1", lun, &cdbs, nullptr))
                continue;
            // Adds 1 for an INQUIRY (0x12) with the EVPD bit set in byte 1 and page 0xC0 in byte
            // 2; other VPD pages are not counted. The size test keeps short CDBs from being read
            // past their end.
            for (const std::vector<uint8_t> &cdb : cdbs)
                count += cdb.size() >= 3 && cdb[0] == 0x12 && (cdb[1] & 1) && cdb[2] == 0xC0;
        }
        return count;
    }

    static oxavmp_DirectedScsiRequest_t TestUnitReady()
    {
        oxavmp_DirectedScsiRequest_t request{};
        // The CDB bytes stay zero from the initialiser, and opcode 0x00 with length 6 is TEST UNIT
        // READY.
        request.cdbLength = 6;
        return request;
    }
};

TEST_F(PathCommands, AQrtPathIsIdentifiedFromItsPagesOnceAndFromTheCacheAfterwards)
{
    std::vector<uint32_t> qrt = PathsOf("QRT");
    ASSERT_FALSE(qrt.empty());
    const int path = static_cast<int>(qrt[0]);
    oxavmp_ScsiInquiryData_t inquiry{};
    oxavmp_ZarvoDeviceIdInfo_t deviceId{};
    int status = 0;
    ASSERT_EQ(oxavmp_ScsiInquiryDataInitialize(&inquiry, &status), 0);
    ASSERT_EQ(oxavmp_ZarvoDeviceIdInfoInitialize(&deviceId, &status), 0);
    oxavmp_DirectedScsiReply_t reply{};
    // An arbitrary value that is neither success nor an error of the library, so any write to the
    // status would show.
    status = 77;
    ASSERT_EQ(oxavmp_ScsiGetInquiryData(path, "Mp", &inquiry, &reply, &status), 0);
    EXPECT_EQ(status, 77) << "success leaves the status as it was";
    EXPECT_EQ(memcmp(inquiry.data + 8, "QRT     ", 8), 0);

    size_t before = VpdInquiries();
    // The buffer filled by the inquiry above goes into both identifications, because the first
    // leaves its page cache in it from offset 96.
    int first = oxavmp_ScsiGetDeviceIdInfo(path, "Mp", &inquiry, &deviceId, &status);
    // Status 0x0EBAD00C is accepted as well as success here; the cache mark, the page read and the
    // identifier are checked in either case.
    EXPECT_TRUE(first == 0 || static_cast<uint32_t>(status) == 0x0EBAD00Cu) << std::hex << status;
    EXPECT_EQ(memcmp(inquiry.data + 96, "VALIDFR", 8), 0) << "the pages' cache";
    size_t afterFirst = VpdInquiries();
    EXPECT_GT(afterFirst, before) << "page 0xC0 was read";
    // The second call gets the same deviceId buffer, so the first result is copied out for the
    // comparison, which covers the first 16 bytes.
    std::vector<uint8_t> record(deviceId.data, deviceId.data + deviceId.length);
    EXPECT_NE(record[0], 0) << "the identifier";

    EXPECT_EQ(oxavmp_ScsiGetDeviceIdInfo(path, "Mp", &inquiry, &deviceId, &status), 0);
    EXPECT_EQ(VpdInquiries(), afterFirst) << "the second decoding sent a command";
    EXPECT_EQ(memcmp(deviceId.data, record.data(), 16), 0);

    EXPECT_EQ(oxavmp_ScsiInquiryDataRelease(&inquiry, &status), 0);
    EXPECT_EQ(oxavmp_ZarvoDeviceIdInfoRelease(&deviceId, nullptr), 0);
}

TEST_F(PathCommands, ATestUnitReadyIsGoodAndUnderACheckFaultCarriesItsSense)
{
    std::vector<uint32_t> qrt = PathsOf("QRT");
    ASSERT_FALSE(qrt.empty());
    oxavmp_DirectedScsiRequest_t request = TestUnitReady();
    // The paths to the storage processor that owns their LUN answer GOOD (the
    // others NOT READY).
    std::vector<uint32_t> good;
    for (uint32_t path : qrt) {
        oxavmp_DirectedScsiReply_t reply{};
        // This export writes 0 on success, unlike the inquiry above that leaves the status alone;
        // starting at 1 makes that visible.
        int status = 1;
        ASSERT_EQ(oxavmp_SendDirectedScsiIo(static_cast<int>(path), "Mp", &request, &reply, &status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(reply.outcome, 0u);
        // The return value and outcome tell whether the command was carried, scsiStatus what the
        // device answered. A path that is not ready still passes the checks above and is just not
        // collected.
        if (reply.scsiStatus == 0)
            good.push_back(path);
    }
    ASSERT_FALSE(good.empty()) << "no QRT path answered GOOD";

    // The fault is given as sense key 3, additional code 11 (hex) and qualifier 0, for LUN 0 of
    // qrt1 at a rate of 100 percent.
    SimctlRun fault = run_simctl(
        {"fault", "set", "--fabric", fabric_, "lun", "qrt1", "0", "check", "3/11/0", "--rate", "100"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
    int checked = 0;
    for (uint32_t path : good) {
        oxavmp_DirectedScsiReply_t reply{};
        int status = 1;
        ASSERT_EQ(oxavmp_SendDirectedScsiIo(static_cast<int>(path), "Mp", &request, &reply, &status), 0);
        ASSERT_EQ(reply.outcome, 0u);
        if (reply.scsiStatus == 0)
            continue; // a path of another LUN
        checked++;
        EXPECT_EQ(reply.scsiStatus, 2);
        // In fixed-format sense the key is the low half of byte 2 and the additional code and its
        // qualifier are bytes 12 and 13, so 14 bytes are needed. For 3/11/0 that gives 3 and 0x11.
        ASSERT_GE(reply.senseLength, 14);
        EXPECT_EQ(reply.sense[2] & 0xF, 3);
        EXPECT_EQ(reply.sense[12], 0x11);
    }
    // Without this the loop could skip every path and still pass.
    EXPECT_GT(checked, 0) << "no path of LUN 0 answered CHECK CONDITION";

    oxavmp_DirectedScsiReply_t reply{};
    int status = 0;
    EXPECT_EQ(oxavmp_SendDirectedScsiIo(static_cast<int>(qrt[0]), "Mp", nullptr, &reply, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
    // The request is valid here, so the unknown path gives -2, whereas the null request gave 1.
    EXPECT_EQ(oxavmp_SendDirectedScsiIo(9999, "Mp", &request, &reply, &status), -2) << "no such path";
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD000u);
}

} // namespace

} // namespace oxavmp_scsi_e2e_test
