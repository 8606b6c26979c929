// Fingerprinting's driver commands: the feature check of command 331 and the
// four commands that set a disk's tag index, each failure with its text.
#include "service_log.h"
#include "qvsvc_fingerprint.h"
#include "qvsvc_listener.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace
{

// The defaults mean success, so a test only scripts the commands that are to fail.
struct Answer {
    int result = 0;
    uint32_t status = 0;
};

// The driver as a script: an answer per command, the array's table, and what
// command 330 was sent.
struct Script {
    std::map<uint32_t, Answer> answers;
    MpxAppFpSupport support = {1, 1, 1};
    std::vector<std::pair<uint8_t, std::string>> table;
    MpxSetIoTagIndex sent = {};
    bool tagSent = false;
};
// Global because `scripted` is a plain function that receives no context. SetUp replaces it whole,
// so nothing carries over between tests.
Script g_script;

// The device id is filled with this byte, and later requests are checked for it. That shows the
// identity obtained first is the one passed on to the array commands.
constexpr uint8_t kIdentityMark = 0x5A;

int scripted(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status)
{
    // Indexing the map adds a default answer for a command that was not scripted, which makes it
    // succeed.
    Answer a = g_script.answers[command];
    *status = a.status;
    // Recorded before the scripted failure is returned, so `tagSent` says that the command was
    // sent, not that it worked.
    if (command == MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL) {
        EXPECT_EQ(length, 360u);
        memcpy(&g_script.sent, data, sizeof g_script.sent);
        g_script.tagSent = true;
    }
    // A failing command leaves the caller's data untouched.
    if (a.result != 0)
        return a.result;
    switch (command) {
    case MP_IOCMD_GET_APP_FP_SUPPORT:
        EXPECT_STREQ(module, "Mpx");
        EXPECT_EQ(length, sizeof(MpxAppFpSupport));
        memcpy(data, &g_script.support, sizeof g_script.support);
        break;
    case OXS_IOCMD_GET_DEVICE_ID: {
        EXPECT_STREQ(module, "mpio");
        EXPECT_EQ(length, 120u);
        auto *info = static_cast<OxsDeviceIdInfo *>(data);
        EXPECT_EQ(info->userDev, 3u);
        memset(&info->deviceId, kIdentityMark, sizeof info->deviceId);
        break;
    }
    case MP_IOCMD_GET_ARRAY_PNT_HEADER: {
        auto *header = static_cast<MpxPntHeaderRequest *>(data);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&header->identity)[0], kIdentityMark);
        // The entry count travels in the header's byte 3. With the fixture's table it is 4.
        reinterpret_cast<uint8_t *>(&header->header)[3] = static_cast<uint8_t>(g_script.table.size());
        break;
    }
    case MP_IOCMD_GET_ARRAY_PNT_DATA: {
        auto *request = static_cast<MpxPntDataRequest *>(data);
        // The caller must size its buffer from the count in the header: four entries ask for four
        // times MP_PNT_ENTRY_BYTES.
        EXPECT_EQ(request->bytes, g_script.table.size() * MP_PNT_ENTRY_BYTES);
        auto *entries = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(request->buffer));
        for (size_t i = 0; i < g_script.table.size(); ++i) {
            // An entry is its index byte followed by the name. No terminator is copied, so the
            // bytes after the name stay as the caller prepared them.
            entries[i * MP_PNT_ENTRY_BYTES] = g_script.table[i].first;
            memcpy(entries + i * MP_PNT_ENTRY_BYTES + 1, g_script.table[i].second.data(),
                   g_script.table[i].second.size());
        }
        break;
    }
    }
    return 0;
}

class FingerprintDisk : public servicelog::LoggedMachine
{
protected:
    void SetUp() override
    {
        LoggedMachine::SetUp();
        g_script = Script{};
        // The indexes differ from the positions, one name appears twice and one entry has index 0,
        // so a lookup that used positions, took the last match or accepted 0 would show.
        g_script.table = {{1, "simhost"}, {0, "Exc_Wrk_L"}, {2, "Sqlservr_D"}, {3, "Sqlservr_D"}};
        real_ = QvsvcDriver;
        // Only the command entry is replaced. The saved operations are put back in TearDown,
        // because QvsvcDriver is shared by the whole process.
        QvsvcDriver.command = scripted;
    }
    void TearDown() override
    {
        QvsvcDriver = real_;
        LoggedMachine::TearDown();
    }
    QvsvcDriverOps real_;
};

TEST_F(FingerprintDisk, SetsTheIndexOfTheFirstEntryNamedLikeTheType)
{
    EXPECT_TRUE(QvsvcFingerprintDisk(3, "Sqlservr_D"));
    ASSERT_TRUE(g_script.tagSent);
    // Entries 2 and 3 both carry this name, and the earlier one in the table gives the index.
    EXPECT_EQ(g_script.sent.tagIndex, 2);
    EXPECT_STREQ(g_script.sent.procName, "Sqlservr_D");
    // Byte 63 is checked so that a copy of just the identity's first bytes would not pass.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&g_script.sent.identity)[63], kIdentityMark);
    EXPECT_TRUE(logged().empty());
}

TEST_F(FingerprintDisk, EachFailureSaysWhereItStopped)
{
    // Command 0 scripts no failure: the driver answers everything and the search of the table is
    // what fails. The texts are compared whole, spacing included, and show the driver's status in
    // hexadecimal, so 0x8150 appears as "8150".
    struct Case {
        uint32_t command;
        Answer answer;
        const char *type;
        std::string text;
    } cases[] = {
        {OXS_IOCMD_GET_DEVICE_ID,
         {-3, 0x8150},
         "Sqlservr_D",
         "Sqlservr_D: Could not get internal device ID for harddisk3. Possibly not managed by Quorvanel. "
         "Status "
         "-3 Error 8150"},
        {MP_IOCMD_GET_ARRAY_PNT_HEADER,
         {-3, 0x8141},
         "Sqlservr_D",
         "harddisk3 does not support app fingerprinting "},
        {MP_IOCMD_GET_ARRAY_PNT_HEADER,
         {-3, 0x8170},
         "Sqlservr_D",
         "Could not get fingerprint header for harddisk3. Status -3 Error 8170"},
        {MP_IOCMD_GET_ARRAY_PNT_DATA,
         {-3, 0x8141},
         "Sqlservr_D",
         "harddisk3 does not support app fingerprintingStatus -3 Error 8141"},
        {MP_IOCMD_GET_ARRAY_PNT_DATA,
         {-1, 5},
         "Sqlservr_D",
         "Could not get fingerprint data for harddisk3. Status -1 Error 5"},
        {MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL,
         {-3, 0x8141},
         "Sqlservr_D",
         "Could not set fingerprint index on harddisk3 Status -3 Error 8141"},
        // No entry of that name (the match is exact), or one of index 0.
        {0, {}, "Sqlservr_L", "harddisk3 does not support fingerprinting for Sqlservr_L"},
        {0, {}, "sqlservr_d", "harddisk3 does not support fingerprinting for sqlservr_d"},
        {0, {}, "Exc_Wrk_L", "harddisk3 does not support fingerprinting for Exc_Wrk_L"},
    };
    for (const Case &c : cases) {
        // The log grows through the loop, so each case looks only at the entries after this point.
        size_t before = logged().size();
        // Without this the failure of an earlier case would still be scripted and could stop the
        // run before the step under test.
        g_script.answers.clear();
        g_script.tagSent = false;
        if (c.command)
            g_script.answers[c.command] = c.answer;
        EXPECT_FALSE(QvsvcFingerprintDisk(3, c.type)) << c.text;
        EXPECT_EQ(logged(before), std::vector<std::string>{c.text});
        // The index is sent only in the case where the sending itself fails. Every other failure
        // must stop before it.
        EXPECT_EQ(g_script.tagSent, c.command == MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL) << c.text;
    }
}

TEST_F(FingerprintDisk, TheFeatureNeedsTheHostAndAnArray)
{
    // The first field at 0 turns the feature off even with the others set, and the first field
    // alone is not enough. In the last case the record would say yes, but the command fails before
    // it is copied, so the answer is no and the failure is logged.
    struct Case {
        MpxAppFpSupport support;
        Answer answer;
        bool on;
        std::vector<std::string> texts;
    } cases[] = {
        {{1, 1, 2}, {}, true, {}},
        {{0, 1, 1}, {}, false, {}},
        {{1, 0, 0}, {}, false, {}},
        {{1, 1, 1}, {-1, 2}, false, {"Failed to query Host IO Tag Info. Status -1 Error 2"}},
    };
    for (const Case &c : cases) {
        size_t before = logged().size();
        g_script.support = c.support;
        g_script.answers[MP_IOCMD_GET_APP_FP_SUPPORT] = c.answer;
        EXPECT_EQ(QvsvcQueryIoTagStatus(), c.on);
        EXPECT_EQ(logged(before), c.texts);
    }
}

} // namespace
