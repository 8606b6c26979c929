// Private slot 7 over a scripted control device: the record collected from
// the machine, stored with command 274 only when it changed, read back with
// 275 field by field, and the refusals that send nothing.
#include "demux_fixture.h"

#include "machine_values.h"
#include "oxav_mpapi/host_info.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "status_check.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace host_reg_test
{

namespace
{

using Record = qvmp_pvtHostRegInfo_t;

// Fixture for slot 7 with a driver that is only a table of scripted answers, keyed by command
// number. A test replaces an entry in answers to make the driver refuse or to give it data, then
// reads sent() and blocks to see what reached it. The host's own values come from machinevalues,
// so each expected text below follows from the "QVHOST7" server 2019 set.
class HostReg : public demuxfix::Library
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be asked for here
        // before the rest of the setup runs.
        if (IsSkipped())
            return;
        // Cleared before the machine values are written, so that no host value kept from an
        // earlier test in this process gets into the record.
        OxavUtilClearHostCaches();
        machinevalues::server_2019("QVHOST7");
        // The default driver accepts the record. The length check sits in the answer, so it runs
        // for each store that is sent.
        answers[MP_IOCMD_SET_HOST_REG_INFO] = [](void *, int32_t length) -> uint32_t {
            EXPECT_EQ(length, QVMP_HOST_REG_BYTES);
            return 0;
        };
    }
    // Slot 7 through the table, as a client calls it.
    int slot7(uint32_t mode, const Record *current, Record *result, qvmp_StatusMsg_t &s,
              uint32_t length = QVMP_HOST_REG_BYTES)
    {
        using Op = int (*)(qvmp_Session_t *, uint32_t, uint32_t *, const Record *, Record *, uint32_t,
                           qvmp_StatusMsg_t *);
        // The length goes in twice, as the second and the sixth argument, so a short length in a
        // test shortens both. The mode is passed by address, but of this function's own copy.
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtGetSetHostRegInfo)(
            session, length, &mode, current, result, length, &s);
    }
    // All zero, which as the current record means that nothing is registered yet. It is kept on
    // the heap because the record runs to more than 8000 bytes.
    std::unique_ptr<Record> fresh() { return std::make_unique<Record>(Record{}); }
};

TEST_F(HostReg, AnUpdateStoresTheHostsRecordAndAnUnchangedOneSendsNothing)
{
    auto current = fresh(), result = fresh();
    qvmp_StatusMsg_t s;
    ASSERT_EQ(slot7(QVMP_HOSTREG_MODE_UPDATE, current.get(), result.get(), s), 0);
    expect_clean(s);
    ASSERT_EQ(sent(MP_IOCMD_SET_HOST_REG_INFO), 1u);
    Record stored;
    // The sent block is held as raw bytes, so it is copied into a record before its fields are
    // compared.
    std::memcpy(&stored, blocks[MP_IOCMD_SET_HOST_REG_INFO].data(), sizeof stored);
    EXPECT_EQ(std::memcmp(&stored, result.get(), sizeof stored), 0);
    EXPECT_STREQ(result->hostName, "QVHOST7");
    EXPECT_STREQ(result->osVendorVer, "Windows Server 2019 Datacenter Build 17763");
    EXPECT_STREQ(result->osVersion, "Windows 2019");
    // The revision is the tail of osVendorVer: "Windows Server 2019 " followed by this text gives
    // the full name checked above.
    EXPECT_STREQ(result->osRevision, "Datacenter Build 17763");
    char id[64];
    // %X gives upper case digits without padding, so an id with a leading zero digit is shorter
    // than eight digits.
    std::snprintf(id, sizeof id, "0x%X", machinevalues::default_host_id("QVHOST7"));
    EXPECT_STREQ(result->hostId, id);
    EXPECT_STREQ(result->quorvanelVersion1, "6.4.0");
    EXPECT_STREQ(result->quorvanelVersion2, "00.00-220");
    EXPECT_EQ(std::strlen(result->hostUUID), 36u);
    EXPECT_STRNE(result->hwVendor, "");
    EXPECT_STREQ(result->clusterName, "");
    EXPECT_STREQ(result->clusterNodeName, "");

    // The caller keeps what was registered and passes it back.
    auto again = fresh();
    // Filled with junk so that the clean check after the call proves that the call itself reset
    // the status.
    std::memset(&s, 0x5A, sizeof s);
    // -1 with a clean status means unchanged. The return value alone does not tell this from a
    // failure; the caller has to look at the status too.
    EXPECT_EQ(slot7(QVMP_HOSTREG_MODE_UPDATE, result.get(), again.get(), s), -1);
    expect_clean(s);
    EXPECT_EQ(sent(MP_IOCMD_SET_HOST_REG_INFO), 1u);
}

TEST_F(HostReg, AnEditionTooLongToJoinItsBuildIsTheRevisionAlone)
{
    // The expected edition is "Standard", without the leading "Server". With the service pack it
    // has 25 characters, and " Build 17763" would make it 37. "Datacenter Build 17763", with 22,
    // is still joined in the test above.
    machinevalues::set_string(machinevalues::kVersionKey, "EditionID", "ServerStandard");
    machinevalues::set_string(machinevalues::kVersionKey, "CSDVersion", "Service Pack 1");
    auto record = fresh();
    qvmp_StatusMsg_t s;
    // The collector is called directly, without slot 7, so no current record and no driver take
    // part.
    ASSERT_EQ(qvmp_CollectHostRegInfo(record.get(), &s), 0);
    EXPECT_STREQ(record->osRevision, "Standard (Service Pack 1)");
    // The full name still carries the build; only the shorter revision field gives it up.
    EXPECT_STREQ(record->osVendorVer, "Windows Server 2019 Standard (Service Pack 1) Build 17763");
}

TEST_F(HostReg, RefusedCallsSendNothing)
{
    auto current = fresh(), result = fresh();
    struct Case {
        const char *what;
        uint32_t mode;
        uint32_t length;
        bool records;
    };
    // Each case breaks one argument and keeps the others valid, so a refusal can only come from
    // the argument named in what.
    const Case cases[] = {
        {"mode 2", 2, QVMP_HOST_REG_BYTES, true},
        {"a buffer one byte short", QVMP_HOSTREG_MODE_READ, QVMP_HOST_REG_BYTES - 1, true},
        {"no records", QVMP_HOSTREG_MODE_UPDATE, QVMP_HOST_REG_BYTES, false},
    };
    for (const Case &c : cases) {
        qvmp_StatusMsg_t s;
        EXPECT_EQ(slot7(c.mode, c.records ? current.get() : nullptr, c.records ? result.get() : nullptr, s,
                        c.length),
                  -1)
            << c.what;
        // -2 marks a call refused for its arguments. A refusal by the driver gives -3 and the
        // driver's own code, as the tests below show.
        EXPECT_EQ(s.errStatus, -2) << c.what;
        EXPECT_EQ(s.errNo, 0x0EBAD001u) << c.what;
    }
    // Both commands are counted, since the cases mix read and update modes and neither may reach
    // the driver.
    EXPECT_EQ(sent(MP_IOCMD_SET_HOST_REG_INFO) + sent(MP_IOCMD_GET_HOST_REG_INFO), 0u);
    auto logged = events();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "MPAPI: Error: Invalid arguments passed to API."), 3);
}

TEST_F(HostReg, AReadBackCopiesTheDriversRecordFieldByField)
{
    answers[MP_IOCMD_GET_HOST_REG_INFO] = [](void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(length, QVMP_HOST_REG_BYTES);
        auto *r = static_cast<Record *>(data);
        // With no zero anywhere in the driver's data, the lengths below show exactly where the
        // copy puts its own terminators.
        std::memset(r, 'x', sizeof *r); // no field terminated
        // Four bytes, so that the terminator of "CL1" goes in as well.
        std::memcpy(r->clusterName, "CL1", 4);
        return 0;
    };
    auto current = fresh(), result = fresh();
    qvmp_StatusMsg_t s;
    ASSERT_EQ(slot7(QVMP_HOSTREG_MODE_READ, current.get(), result.get(), s), 0);
    expect_clean(s);
    // A length of 256 means that the first zero is at index 256; the 63 of the shorter fields puts
    // theirs at index 63.
    EXPECT_EQ(std::strlen(result->hostName), 256u);
    EXPECT_EQ(std::strlen(result->canonName), 256u);
    EXPECT_EQ(std::strlen(result->ipAddress), 63u);
    EXPECT_EQ(std::strlen(result->hwVendor), 63u);
    EXPECT_EQ(result->reserved1090[0], 'x');
    // This reserved field is ended with a zero like the texts, while the larger reserved block
    // keeps its last byte.
    EXPECT_EQ(result->reserved1090[63], '\0');
    EXPECT_EQ(result->reserved1218[7175], 'x'); // the block is carried unchanged
    EXPECT_STREQ(result->clusterName, "CL1");
    // No zero is forced into byte 63 here, unlike ipAddress. clusterName above reads as "CL1" only
    // because the driver's data held the zero.
    EXPECT_EQ(result->clusterNodeName[63], 'x');

    answers[MP_IOCMD_GET_HOST_REG_INFO] = [](void *, int32_t) -> uint32_t {
        return OXS_STATUS_INVALID_ARGUMENT;
    };
    EXPECT_EQ(slot7(QVMP_HOSTREG_MODE_READ, current.get(), result.get(), s), -1);
    EXPECT_EQ(s.errStatus, -3);
    // The driver's status is handed on as it came, so a caller can tell the driver's reason from
    // the library's own 0x0EBAD001.
    EXPECT_EQ(s.errNo, OXS_STATUS_INVALID_ARGUMENT);
    auto logged = events();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "MPAPI: Error: Internal error occured."), logged.end());
}

TEST_F(HostReg, ADriverThatRefusesTheRecordFailsTheUpdate)
{
    answers[MP_IOCMD_SET_HOST_REG_INFO] = [](void *, int32_t) -> uint32_t {
        return OXS_STATUS_INVALID_ARGUMENT;
    };
    auto current = fresh(), result = fresh();
    qvmp_StatusMsg_t s;
    EXPECT_EQ(slot7(QVMP_HOSTREG_MODE_UPDATE, current.get(), result.get(), s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(result->hostName, ""); // nothing registered, nothing handed back
}

} // namespace
} // namespace host_reg_test
