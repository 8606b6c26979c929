// SCSI commands by identity (packet 200) and down one path (Mpx 15), event
// waits (packet 1025), device lookups (mpio 100), names and the version
// text, on a scripted control device.
#include "fake_dsm.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_directed_io.h"

#include "qvwin/windows.h"

#include <chrono>
#include <condition_variable>
#include <cstring>

namespace dsm_commands_test
{

namespace
{

// Checks the calls that reach the driver by letting a fake control device inspect each request,
// fill in an outcome and return a status, and checks the name and version formatters directly.
// Each driver test installs its handler on its own FakeDsm first, then compares what the handler
// saw with what the caller got back. Bad arguments are tested as well, in several cases by showing
// that nothing was sent. The directed command also depends on the library-wide driver handle,
// which its test opens and then puts back.
TEST(DsmLookupDevice, NamesLookUpTheirDeviceNumbersOrNothingIsSent)
{
    fakedsm::FakeDsm dsm;
    std::vector<uint32_t> numbers;
    dsm.iocmd = [&](const std::string &module, uint32_t command, void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(module, "mpio");
        EXPECT_EQ(command, OXS_IOCMD_GET_DEVICE_ID);
        EXPECT_EQ(length, 120);
        auto *info = static_cast<OxsDeviceIdInfo *>(data);
        numbers.push_back(info->userDev);
        strcpy(info->deviceId.owner, "Mp");
        info->deviceId.version = 1;
        info->deviceId.kind = 2;
        memcpy(info->deviceId.value, &info->userDev, 4);
        return 0;
    };
    // A cXtYdZ name becomes 0x80000000 + X * 65536 + Y * 256 + Z, so c1t2d3 gives 0x80010203 and
    // c32767t255d255 fills all 32 bits. One step beyond a limit, as in c32768 or d256, is refused.
    // A harddisk name gives its plain number.
    struct Case {
        const char *name;
        int result;
        uint32_t number;
    } cases[] = {
        {"c1t2d3", 0, 0x80010203u},
        {"harddisk7", 0, 7u},
        {"c32767t255d255", 0, 0xFFFFFFFFu},
        {"disk7", 1, 0},
        {"c1t300d3", 1, 0},
        {"c32768t0d0", 1, 0},
        {"c-1t2d3", 1, 0},
        {"c1t2d256", 1, 0},
        {"harddisk", 1, 0},
    };
    for (const Case &c : cases) {
        // Cleared for each name, so an empty list after a refusal means that this name sent
        // nothing.
        numbers.clear();
        OxsDevIdUnion id{};
        uint32_t status = 0;
        EXPECT_EQ(DsmLookupDevice(c.name, &id, &status), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(numbers, std::vector<uint32_t>{c.number}) << c.name;
            EXPECT_STREQ(id.owner, "Mp");
            EXPECT_EQ(memcmp(id.value, &c.number, 4), 0);
        } else {
            EXPECT_EQ(status, 0x0EBAD005u) << c.name;
            EXPECT_TRUE(numbers.empty()) << c.name;
        }
    }
    uint32_t status = 0;
    // A missing output pointer gives -2, while a name that cannot be parsed gives 1. Callers can
    // tell the two apart by result alone.
    EXPECT_EQ(DsmLookupDevice("harddisk1", nullptr, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
}

TEST(OxavDevNumToName, NumbersNameTheirDevices)
{
    // Exactly enough for the longest name checked here: "harddisk2147483647" has 18 characters,
    // plus the terminator.
    char buffer[19];
    uint32_t status = 0;
    // Even on failure the buffer receives a printable placeholder, so it can go straight into a
    // message.
    EXPECT_EQ(OxavDevNumToName(-1, buffer, &status), -2);
    EXPECT_STREQ(buffer, "harddisk??");
    EXPECT_EQ(status, 0x0EBAD005u);
    // The top bit selects the cXtYdZ form. The value is negative as a signed number, yet unlike -1
    // it is accepted.
    EXPECT_EQ(OxavDevNumToName(static_cast<int32_t>(0x80010203u), buffer, &status), 0);
    EXPECT_STREQ(buffer, "c1t2d3");
    EXPECT_EQ(OxavDevNumToName(2147483647, buffer, &status), 0);
    EXPECT_STREQ(buffer, "harddisk2147483647");
}

TEST(OxavGetVersionString, PartsAppearOnlyWhenAboveZero)
{
    // Matched against the text, the fields are major, minor, patch, build, service pack and
    // hotfix. Patch 2 prints as "P 02" with two digits, service pack 1 as "SP 1", and the zero
    // hotfix is left out.
    OxavVersionInfo_t v{6, 4, 2, 220, 1, 0};
    char *text = nullptr;
    uint32_t status = 1;
    ASSERT_EQ(OxavGetVersionString(&v, &text, &status), 0);
    EXPECT_STREQ(text, "6.4 SP 1 P 02 (build 220)");
    // The text is allocated for the caller, who frees it before the pointer is used again.
    free(text);
    OxavVersionInfo_t plain{6, 4, 0, 220, 0, 3};
    ASSERT_EQ(OxavGetVersionString(&plain, &text, &status), 0);
    EXPECT_STREQ(text, "6.4 HF 03 (build 220)");
    free(text);
}

TEST(DsmScsiCmd, SendsThreeOrFourPacketsWithTheDataDirectionExchanged)
{
    fakedsm::FakeDsm dsm;
    std::vector<uint32_t> kinds;
    dsm.packet = [&](const std::string &module, uint32_t command, PacketIocmdRequest &block) -> uint32_t {
        EXPECT_EQ(module, "mpio");
        EXPECT_EQ(command, OXS_PKT_SCSI_CMD);
        // Each send replaces the recorded kinds, so every check below sees only its own call.
        kinds.clear();
        for (uint32_t i = 0; i < block.count; ++i)
            kinds.push_back(block.packets[i].packetType);
        EXPECT_EQ(block.packets[0].length, 64u);
        EXPECT_EQ(block.packets[1].length, 48u);
        EXPECT_EQ(block.packets[2].length, 276u);
        // The third packet's address is where the driver writes the SCSI outcome. Packets carry
        // addresses as integers, hence the cast.
        auto *result = reinterpret_cast<ZarvoSCSIStatus_t *>(block.packets[2].address);
        result->scsiStatus = 0;
        result->nBytesXfered = 36;
        if (block.count == 4)
            memcpy(reinterpret_cast<void *>(block.packets[3].address), "OXA     ", 8);
        return 0;
    };
    OxsDevIdUnion id{};
    uint8_t data[36] = {};
    ZarvoSCSICdb_t request{};
    request.arCommandBytes[0] = 0x12;
    request.nCommandBytes = 6;
    request.pExtendedData = reinterpret_cast<uintptr_t>(data);
    request.nExtendedDataBytes = sizeof data;
    request.flags = ZARVO_CDB_DATA_IN;
    ZarvoSCSIStatus_t result{};
    uint32_t status = 1;
    ASSERT_EQ(DsmScsiCmd(nullptr, &id, &request, &result, &status), 0);
    // Only the fourth kind depends on the data direction: 2 for data in, 1 for data out. Without
    // data there is no fourth packet.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 1, 2, 2}));
    EXPECT_EQ(memcmp(data, "OXA", 3), 0);
    EXPECT_EQ(result.nBytesXfered, 36u);

    request.flags = ZARVO_CDB_DATA_OUT;
    ASSERT_EQ(DsmScsiCmd(nullptr, &id, &request, &result, &status), 0);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 1, 2, 1}));

    ZarvoSCSICdb_t noData{};
    noData.nCommandBytes = 6;
    ASSERT_EQ(DsmScsiCmd(nullptr, &id, &noData, &result, &status), 0);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 1, 2}));

    // A data length without an address or a direction is refused unsent.
    size_t before = dsm.sent().size();
    ZarvoSCSICdb_t half = noData;
    half.nExtendedDataBytes = 8;
    EXPECT_EQ(DsmScsiCmd(nullptr, &id, &half, &result, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
    EXPECT_EQ(DsmScsiCmd(nullptr, nullptr, &noData, &result, &status), -2);
    // The count was taken before both refused calls, so equality shows that neither reached the
    // device.
    EXPECT_EQ(dsm.sent().size(), before);
}

TEST(MpxDirectedScsiCmd, FillsTheDirectedRequestAndCopiesTheOutcome)
{
    fakedsm::FakeDsm dsm;
    DirectedIoRequest seen{};
    dsm.iocmd = [&](const std::string &module, uint32_t command, void *data, int32_t length) -> uint32_t {
        // Other requests, such as any sent while the handle is opened or closed, succeed quietly
        // and do not overwrite the recorded block.
        if (module != "Mpx" || command != 15 || length != 392)
            return 0;
        auto *d = static_cast<DirectedIoRequest *>(data);
        // Copied before the outcome fields are filled in, so the checks see the request as it was
        // sent.
        seen = *d;
        d->commandStatus = 0;
        d->scsiStatus = 2;
        d->transferred = 0;
        d->senseLength = 18;
        d->sense[2] = 5;
        return 0;
    };
    MpapiLibraryState *state = MpapiState();
    // The handle belongs to the whole library. It is saved here and restored at the end so that
    // later tests find it unchanged.
    DsmHandle saved = state->driver;
    uint32_t status = 0;
    DsmOpen(&state->driver, &status);
    ZarvoSCSICdb_t request{};
    request.arCommandBytes[0] = 0x00;
    request.nCommandBytes = 6;
    request.timeout = 7;
    ZarvoSCSIStatus_t result{};
    // The call returns 0 although the device reports SCSI status 2: a delivered command counts as
    // success, and callers must read the outcome record as well.
    ASSERT_EQ(MpxDirectedScsiCmd(9, &request, &result, &status), 0);
    EXPECT_EQ(seen.pathId, 9u);
    EXPECT_EQ(seen.cdbLength, 6u);
    // The caller gives seconds and the driver block holds milliseconds: 7 becomes 7000.
    EXPECT_EQ(seen.timeoutMs, 7000u);
    EXPECT_EQ(seen.direction, 0u);
    EXPECT_EQ(result.scsiStatus, 2u);
    EXPECT_EQ(result.nSenseBytesXfered, 18u);
    EXPECT_EQ(result.arSenseData[2], 5u);
    DsmClose(&state->driver, nullptr, &status);
    // With the marker at zero the handle counts as not open, and the command is refused with
    // 0x0EBAD007.
    state->driver.marker = 0;
    EXPECT_EQ(MpxDirectedScsiCmd(9, &request, &result, &status), -2);
    EXPECT_EQ(status, 0x0EBAD007u);
    state->driver = saved;
}

// The driver's rules for a wait: refused above 4294 seconds, else nothing
// within the wait gives 0x81D0 once the seconds have passed.
class WaitingDriver
{
public:
    // The handler captures nothing, so it depends on the FakeDsm it is installed in and not on
    // this object.
    explicit WaitingDriver(fakedsm::FakeDsm &dsm)
    {
        dsm.packet = [](const std::string &module, uint32_t command, PacketIocmdRequest &block) -> uint32_t {
            // The test passes packets without types, so the types 3 and 2 expected here must be
            // filled in by DsmWaitEvent.
            if (module != "mpio" || command != OXS_PKT_WAIT_FOR_SPECIFIC_EVENT || block.count != 2 ||
                block.packets[0].packetType != 3 || block.packets[1].packetType != 2)
                return OXS_STATUS_INVALID_ARGUMENT;
            auto *request = reinterpret_cast<EventWaitRequest *>(block.packets[0].address);
            // The length named in the request must equal the size of the record packet, or the
            // wait is refused at once.
            if (request->timeout > OXS_EVENT_MAX_WAIT_SECONDS ||
                static_cast<uint32_t>(request->argumentLength) != block.packets[1].length)
                return OXS_STATUS_INVALID_ARGUMENT;
            std::mutex m;
            std::condition_variable never;
            std::unique_lock<std::mutex> hold(m);
            // Nothing ever notifies this local condition, so it serves as a plain timed wait.
            never.wait_for(hold, std::chrono::seconds(request->timeout));
            return OXS_STATUS_NO_MORE;
        };
    }
};

TEST(DsmWaitEvent, AnEmptyWaitEndsWith81D0AfterItsSecondsAnd4295IsRefused)
{
    fakedsm::FakeDsm dsm;
    WaitingDriver driver(dsm);
    EventWaitRequest request{};
    request.eventId = MPAPI_EVENT_MP_LOGGED;
    request.argumentLength = MPAPI_EVENT_RECORD_BYTES;
    request.timeout = 1;
    uint8_t record[MPAPI_EVENT_RECORD_BYTES];
    IocmdPacket packets[2] = {{0, 0, reinterpret_cast<uintptr_t>(&request), sizeof request, 0},
                              {0, 0, reinterpret_cast<uintptr_t>(record), sizeof record, 0}};
    uint32_t status = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DsmWaitEvent(packets, &status), -3);
    EXPECT_EQ(status, 0x81D0u);
    // The wait is one second; 900 milliseconds leaves room for timer tolerance while still ruling
    // out an immediate return.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The packet holds the request's address, so changing the field is enough to send a new
    // timeout. 4295 is the first value above the limit.
    request.timeout = 4295;
    EXPECT_EQ(DsmWaitEvent(packets, &status), -3);
    // A timeout and a refusal both return -3, so only the status separates them: 0x81D0 against
    // 0x8150. A null packet list gives -2.
    EXPECT_EQ(status, 0x8150u);
    EXPECT_EQ(DsmWaitEvent(nullptr, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
}

} // namespace
} // namespace dsm_commands_test
