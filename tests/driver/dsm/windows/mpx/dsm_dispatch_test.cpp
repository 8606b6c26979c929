// The Windows half of the request path on a two-path volume: the device
// controls the layer answers, the platform's path test by MPIO's
// identifier list, and the command callout's answers.
#include "objects_fixture.h"

#include "dsm_dispatch.h"
#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_request.h"

// Drives the Windows dispatch helpers directly with hand-built IRPs and requests, and checks what
// they return and what they leave behind. SetUp makes two paths, gives each an opened device
// record and opens the volume's control; TearDown undoes this in an order that leaves no path
// pointing at a released record. Device controls go through Control, which uses the fixture's
// answer buffer for both input and output, so a test fills or reads that buffer around the call.
// The path test works on the records and a request of its own, and the command test needs only the
// callout.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_dispatch_test
{
namespace
{

using namespace objfix;

class WinDispatchTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (uint32_t i = 0; i < 2; i++) {
            paths[i] = AddAlivePath(i);
            ASSERT_NE(paths[i], nullptr);
            records[i] = OpenPathRecord(i);
            paths[i]->lower = records[i];
        }
        volume = paths[0]->vol;
        MpxVolControlOpen(volume);
    }
    void TearDown() override
    {
        for (int i = 0; i < 2; i++) {
            // Detach the record before releasing it, because the path outlives it until the base
            // fixture's TearDown.
            paths[i]->lower = nullptr;
            DsmZarvoDevRelease(records[i]);
        }
        MpxVolControlClose(volume);
        ObjectsTest::TearDown();
    }
    // A device control to the volume's device, its input (`inLength` bytes)
    // and its answer in `answer`; the request's adapter-limits mark in
    // `marked` when given.
    NTSTATUS Control(ULONG code, ULONG outLength, int32_t *answered, ULONG inLength = 0,
                     bool noBuffer = false, uint32_t *marked = nullptr)
    {
        IRP *irp = IoAllocateIrp(2, FALSE);
        // A newly allocated IRP has no current stack location, so one must be entered before the
        // parameters can be filled in.
        IoSetNextIrpStackLocation(irp);
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
        location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        location->Parameters.DeviceIoControl.IoControlCode = code;
        location->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        location->Parameters.DeviceIoControl.InputBufferLength = inLength;
        irp->AssociatedIrp.SystemBuffer = noBuffer ? nullptr : answer;
        // The hook leaves this value alone when it does not answer, so a returned STATUS_PENDING
        // means the control was passed on.
        irp->IoStatus.Status = STATUS_PENDING;
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        MpxInitRequest(MpxRequestOf(pirp), pirp, volume, volume->pseudo);
        *answered = MpxDsmWinIoctlHook(volume->pseudo, pirp);
        // The request is reached through the pirp, so its mark must be read before the pirp is
        // freed.
        if (marked)
            *marked = MpxRequestOf(pirp)->adapterLimits;
        NTSTATUS status = irp->IoStatus.Status;
        ZarvoFreePirp(pirp);
        IoFreeIrp(irp);
        return status;
    }
    MpxDevice *paths[2] = {};
    DsmZarvoDev *records[2] = {};
    MpxVol *volume = nullptr;
    uint8_t answer[64] = {};
};

TEST_F(WinDispatchTest, TheVolumeIdentityAndTheLunzFlagAreAnsweredHere)
{
    int32_t answered = 0;
    EXPECT_EQ(Control(MPX_IOCTL_VOLUME_IDENTITY, 40, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(memcmp(answer, &volume->volId, 40), 0);
    // One byte short of the 40-byte identity is refused, but it still counts as answered: the
    // control does not go on to a path.
    EXPECT_NE(Control(MPX_IOCTL_VOLUME_IDENTITY, 39, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, 1);
    // Filled with ones so that the zero answer proves all four bytes were written.
    memset(answer, 0xFF, 4);
    EXPECT_EQ(Control(MPX_IOCTL_BLOCK_SIZE_OR_LUNZ, 4, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answer[0] | answer[1] | answer[2] | answer[3], 0) << "the first path is no LUNZ";
    volume->paths->lunz = 1;
    EXPECT_EQ(Control(MPX_IOCTL_BLOCK_SIZE_OR_LUNZ, 4, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answer[0], 1);
    EXPECT_NE(Control(MPX_IOCTL_BLOCK_SIZE_OR_LUNZ, 3, &answered), STATUS_SUCCESS);
    EXPECT_EQ(Control(0x2D1080, 12, &answered), STATUS_PENDING);
    EXPECT_EQ(answered, 0) << "other device controls go on";
}

// The caller's query words are any numbers: only a standard query of the
// adapter property into a whole descriptor gets the volume's adapter limits;
// every query goes down to the paths, which answer it.
TEST_F(WinDispatchTest, APropertyQueryGoesDownAndOnlyTheAdapterQueryIsMarked)
{
    // Each limit is met exactly and then missed by one: 12 bytes in and 32 out are marked, 11 in
    // or 31 out are not. The other rows change the id, the type or the buffer.
    struct Case {
        uint32_t id, type;
        ULONG in, out;
        bool noBuffer;
        uint32_t marked;
    } cases[] = {
        {1, 0, 12, 32, false, 1},          {1, 0, 12, 64, false, 1},
        {1, 0, 11, 32, false, 0},          {1, 0, 12, 31, false, 0},
        {1, 0, 12, 32, true, 0},           {0, 0, 12, 64, false, 0},
        {2, 0, 12, 64, false, 0},          {3, 0, 12, 64, false, 0},
        {0xC54A0E72, 0, 12, 64, false, 0}, {1, 1, 12, 64, false, 0},
        {1, 0xC54A0E72, 12, 64, false, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 12, 64, false, 0},
        {0xC54A0E72, 1, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << std::hex << c.id << " type " << c.type << " in " << c.in
                                        << " out " << c.out);
        memset(answer, 0, sizeof answer);
        memcpy(answer, &c.id, 4);
        memcpy(answer + 4, &c.type, 4);
        // Neither start value is an expected result, so the hook has to set both.
        int32_t answered = 1;
        uint32_t marked = 2;
        EXPECT_EQ(Control(0x2D1400, c.out, &answered, c.in, c.noBuffer, &marked), STATUS_PENDING);
        EXPECT_EQ(answered, 0);
        EXPECT_EQ(marked, c.marked);
    }
}

TEST_F(WinDispatchTest, APathMayCarryARequestWhenMpioListsItAndCallsItActive)
{
    MpPirp request{};
    request.volume = volume;
    EXPECT_EQ(MpxDsmWinConsiderPathForIo(paths[0], &request), 0) << "not active";
    records[0]->active = 1;
    EXPECT_NE(MpxDsmWinConsiderPathForIo(paths[0], &request), 0);
    // Laid out as an identifier list with one entry and cast below. The identifiers MPIO lists are
    // the device records themselves.
    struct {
        uint32_t count, reserved;
        void *ids[1];
    } list{1, 0, {records[1]}};
    request.dsmIds = reinterpret_cast<MpxDsmIdList *>(&list);
    EXPECT_EQ(MpxDsmWinConsiderPathForIo(paths[0], &request), 0) << "not in MPIO's list";
    list.ids[0] = records[0];
    EXPECT_NE(MpxDsmWinConsiderPathForIo(paths[0], &request), 0);
    // A null list was accepted above while no list was expected; with the flag set, it refuses the
    // path even though the record is active.
    request.dsmIds = nullptr;
    request.dsmIdsExpected = 1; // MPIO's selection without its list
    EXPECT_EQ(MpxDsmWinConsiderPathForIo(paths[0], &request), 0);
    EXPECT_TRUE(LogHas("no valid path since no valid DSM_IDs were found."));
    request.dsmIdsExpected = 0;
    // The second record was never made active, so it is the flag that lets this request through. A
    // path without a record is refused even then.
    DsmPirp own{};
    own.flags = DSM_PIRP_MAY_SEND;
    request.pirp = &own;
    EXPECT_NE(MpxDsmWinConsiderPathForIo(paths[1], &request), 0) << "the layer's own request takes any path";
    paths[1]->lower = nullptr;
    EXPECT_EQ(MpxDsmWinConsiderPathForIo(paths[1], &request), 0);
    paths[1]->lower = records[1];
}

TEST_F(WinDispatchTest, TheCommandCalloutAnswers)
{
    // A number no device has. Three bytes fail the length check with 0x8140; four bytes pass it
    // and reach the device lookup, which gives 0x8150.
    uint32_t number = 0x7FFFFFF0u;
    EXPECT_EQ(MpxWinIocmd(90, nullptr, 0), 0x8130u);
    EXPECT_EQ(MpxWinIocmd(265, nullptr, 0), 0x8130u);
    EXPECT_EQ(MpxWinIocmd(272, nullptr, 0), 0x8130u);
    EXPECT_EQ(MpxWinIocmd(33, nullptr, 0), 0x8120u);
    EXPECT_EQ(MpxWinIocmd(MPX_WIN_IOCMD_SUSPEND, &number, 3), 0x8140u);
    EXPECT_EQ(MpxWinIocmd(MPX_WIN_IOCMD_SUSPEND, &number, 4), 0x8150u) << "no such device";
}

} // namespace
} // namespace dsm_dispatch_test
