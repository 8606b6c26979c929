// IO tags over a scripted control device (commands 331 and 330) and the
// audit record of private slot 8, which lands in the machine's event log.
#include "demux_fixture.h"

#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "status_check.h"

#include <algorithm>
#include <cstring>

namespace iotag_audit_test
{

namespace
{

// Runs the IO tag calls against scripted answers: the lambdas stand for the driver and check the
// size and content of each block, while the tests check how the driver's answers are turned into
// return value, status and text.
class IoTags : public demuxfix::Library
{
protected:
    // Zeroed and passed by address. The calls need it: a null id is refused before anything is
    // sent.
    qvmp_ConfigId_t id{};
};

TEST_F(IoTags, TheStatusComesFromCommand331)
{
    answers[MP_IOCMD_GET_APP_FP_SUPPORT] = [](void *data, int32_t length) -> uint32_t {
        // Three 32-bit words make up the 12 bytes.
        EXPECT_EQ(length, 12);
        auto *w = static_cast<uint32_t *>(data);
        w[0] = 1;
        w[1] = 1;
        w[2] = 3;
        return 0;
    };
    qvmp_IoTagStatusIocmdData_t data{};
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_PvtGetIoTagStatus(session, &id, &data, &s), 0);
    expect_clean(s);
    EXPECT_EQ(data.bHostIoTagSupported, 1u);
    // Only the third word holds 3, so this proves which word the array count is read from.
    EXPECT_EQ(data.numOfArrays, 3u);

    answers[MP_IOCMD_GET_APP_FP_SUPPORT] = [](void *, int32_t) -> uint32_t {
        return OXS_STATUS_INVALID_ARGUMENT;
    };
    EXPECT_EQ(qvmp_PvtGetIoTagStatus(session, &id, &data, &s), -1);
    // The driver's own code is not passed on here: a failed command becomes -2 and 0x0EBAD001 with
    // a text, where slot 7 answers -3 and the driver's status.
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_STREQ(s.data, "Unable to get the Host And Array IO Tag Status");
    EXPECT_EQ(qvmp_PvtGetIoTagStatus(session, nullptr, &data, &s), -1);
    // The success and the driver's refusal were sent; the call with the null id was not.
    EXPECT_EQ(sent(MP_IOCMD_GET_APP_FP_SUPPORT), 2u);
}

TEST_F(IoTags, AConflictOnTheSecondOfThreeVolumesIsReportedAndTheThirdStillSent)
{
    std::vector<MpxSetIoTagIndex> seen;
    // Holds a reference to the local list, so this answer must not be used after the test; the
    // second script below replaces it.
    answers[MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL] = [&seen](void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(length, 360);
        MpxSetIoTagIndex block;
        std::memcpy(&block, data, sizeof block);
        seen.push_back(block);
        // The block was already added, so a size of 2 means the second volume: it gets the
        // conflict, the first and the third get 0.
        return seen.size() == 2 ? MPX_STATUS_IO_TAG_CONFLICT : 0;
    };
    qvmp_IoTagDevUsageInfo_t entries[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(entries[i].KothUsageName, sizeof entries[i].KothUsageName, "sqlserver%d", i);
        std::snprintf(entries[i].DevId, sizeof entries[i].DevId, "600601601234567%d", i);
    }
    qvmp_StatusMsg_t s;
    // The call does its work entry by entry and the checks below read what the entries leave in
    // the status, so it starts from a known state.
    MpapiStatusReset(&s);
    // One failed entry is enough for -1, even though the last one succeeds. The status fields
    // alone would not show the conflict.
    EXPECT_EQ(qvmp_PvtQvSetIoTagDataCmd(session, &id, 3, entries, &s), -1);
    ASSERT_EQ(seen.size(), 3u);
    // The driver's name is the id with "naa." in front: entry 1 has the id "6006016012345671".
    EXPECT_STREQ(seen[1].deviceName, "naa.6006016012345671");
    EXPECT_STREQ(seen[1].procName, "sqlserver1");
    EXPECT_EQ(seen[1].tagIndex, 0);
    // Counts the zero bytes of the identity; as many as its size means that it was sent entirely
    // empty.
    EXPECT_EQ(std::count(reinterpret_cast<const char *>(&seen[1].identity),
                         reinterpret_cast<const char *>(&seen[1].identity) + sizeof seen[1].identity, 0),
              static_cast<long>(sizeof seen[1].identity));
    // The last entry succeeded: its fields are clear, the message the last
    // failure's.
    EXPECT_EQ(s.errStatus, 0);
    EXPECT_EQ(s.errNo, 0u);
    EXPECT_STREQ(s.data, "Conflicting IO tag Found for Volume");

    answers[MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL] = [](void *, int32_t) -> uint32_t {
        return OXS_STATUS_INVALID_ARGUMENT;
    };
    EXPECT_EQ(qvmp_PvtQvSetIoTagDataCmd(session, &id, 1, entries, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    // Another refusal gets a different text, so the conflict can be told apart by its message.
    EXPECT_STREQ(s.data, "Unable to Set IO Tag Index for Volume");
}

TEST_F(IoTags, AVolumeIdOfTheFullWidthIsCutToTheDriversName)
{
    answers[MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL] = [](void *data, int32_t) -> uint32_t {
        auto *block = static_cast<MpxSetIoTagIndex *>(data);
        // 255 characters and the terminator; the source field has no zero, so the length must come
        // from the bounds of the fields.
        EXPECT_EQ(std::strlen(block->deviceName), 255u);
        return 0;
    };
    qvmp_IoTagDevUsageInfo_t entry;
    std::memset(&entry, 'z', sizeof entry); // neither text terminated
    qvmp_StatusMsg_t s;
    MpapiStatusReset(&s);
    // Cutting an overlong id does not count as an error: the entry is sent and the call succeeds.
    EXPECT_EQ(qvmp_PvtQvSetIoTagDataCmd(session, &id, 1, &entry, &s), 0);
    EXPECT_EQ(sent(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL), 1u);
}

// Calls slot 8 through the table and looks at the result from two sides: events() gives the texts
// of the log entries, sources() reads the Application log for the names they were written under.
class Audit : public demuxfix::Library
{
protected:
    int slot8(const qvmp_pvt_LogData_t *record, qvmp_StatusMsg_t &s)
    {
        using Op = int (*)(qvmp_Session_t *, uint32_t, const qvmp_pvt_LogData_t *, qvmp_StatusMsg_t *);
        // sizeof does not evaluate its operand, so the size is right even when a test passes a
        // null record.
        return reinterpret_cast<Op>(qvmp_PvtExportedFuncs.qvmp_PvtLogData)(session, sizeof *record, record,
                                                                           &s);
    }
    // The sources of the Application log's entries.
    std::vector<std::string> sources()
    {
        std::vector<std::string> out;
        HANDLE log = OpenEventLogA(nullptr, "Application");
        // One read returns as many whole entries as fit into these 64 KiB, so the buffer has to be
        // walked entry by entry.
        std::vector<uint8_t> buffer(1 << 16);
        DWORD got = 0, needed = 0;
        // The read fails at the end of the log, which ends the loop. A log that did not open skips
        // it and gives an empty list.
        while (log && ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &got, &needed)) {
            for (DWORD at = 0; at < got;) {
                EVENTLOGRECORD r;
                // Copied to get an aligned header; the entries are of varying size inside a byte
                // buffer.
                std::memcpy(&r, buffer.data() + at, sizeof r);
                // In an event log record the source name follows the fixed header directly, as
                // text ended by a zero.
                out.push_back(reinterpret_cast<const char *>(buffer.data() + at) + sizeof r);
                // Length covers the whole entry with its texts and padding, so it leads to the
                // next header.
                at += r.Length;
            }
        }
        if (log)
            CloseEventLog(log);
        return out;
    }
    // A complete, valid record; a test changes only the field it is about.
    qvmp_pvt_LogData_t record()
    {
        qvmp_pvt_LogData_t r{};
        r.log_type = 1;
        std::strcpy(r.message_source, "QVMT");
        std::strcpy(r.uid_real, "root");
        std::strcpy(r.uid_effective, "root");
        std::strcpy(r.hostname, "QVHOST");
        std::strcpy(r.command_name, "zarvomt");
        std::strcpy(r.msg, "set policy=ro dev=all");
        r.msgId = 14007;
        r.intTimeElapsed = 3;
        r.fracTimeElapsed = 250000;
        return r;
    }
};

TEST_F(Audit, ARecordBecomesAnEntryUnderItsSourceWithItsElapsedTime)
{
    qvmp_pvt_LogData_t r = record();
    qvmp_StatusMsg_t s;
    ASSERT_EQ(slot8(&r, s), 0);
    expect_clean(s);
    auto texts = events();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "oxavAudit: Info: cmd=zarvomt: set policy=ro dev=all Time Elapsed: 3.250 seconds (user "
              "ID real=root effective=root)");
    // The source is the record's message_source; "oxavAudit" appears only in the text.
    EXPECT_EQ(sources(), std::vector<std::string>{"QVMT"});
}

TEST_F(Audit, AnotherLogTypeAnswersZeroButReportsAndWritesNothing)
{
    qvmp_pvt_LogData_t r = record();
    r.log_type = 2;
    qvmp_StatusMsg_t s;
    // The return value does not show that nothing was written; only the status does. A null
    // record, below, gives -1 as well.
    EXPECT_EQ(slot8(&r, s), 0);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    auto texts = events();
    // Counts only the audit entries, so other messages in the log would not matter here.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string &t) { return t.find("oxavAudit") != std::string::npos; }),
              0);
    EXPECT_EQ(slot8(nullptr, s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

} // namespace
} // namespace iotag_audit_test
