// Device groups: lookup by handle, the inferior devices of the exported
// members suspended and resumed together, and the class blocks of
// OxavControlInferiorIo.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "device_group.h"
#include "request_fixture.h"

namespace device_group_test
{

using namespace corefix;

namespace
{

// Runs device groups against columns on the fake platform. Member puts a column's bottom device
// into a group and builds the inferior above it, and Io sends one request into that inferior and
// counts its completion. A test suspends or blocks through the group, dispatches, and then reads
// queue counts, the group's counters and the completions. The fixture owns one group per test.
// Whatever a test adds to it by hand must be removed by hand, while a Member takes itself out at
// the end of its scope.
const auto *env = ::testing::AddGlobalTestEnvironment(new DescriptorsEnv);

// A column whose exported bottom device joins the group, with an inferior
// device of level 2 created above it afterwards.
struct Member {
    Column column;
    OxsDeviceGroup *group;
    ZarvoDev *inferior;
    // The bottom joins before the inferior exists, so the inferior has to learn of its membership
    // when it is created, not when the group is joined.
    Member(uint32_t key, OxsDeviceGroup *g) : column(key, 0), group(g)
    {
        OxsAddDeviceToGroup(group, column.bottom);
        inferior = ZarvoCreateDevice(column.id, &descriptors[2]);
    }
    // Undoes the constructor in reverse: the inferior goes while the bottom is still in the group.
    // The column, being a data member, is destroyed only after this body has run.
    ~Member()
    {
        ZarvoDestroyDevice(inferior);
        OxsRemoveDeviceFromGroup(group, column.bottom);
    }
};

// A request-less-completion pirp carrying a request, dispatched into dev; its
// first frame records the completion.
struct Io {
    testreq::Request request;
    Pirp *pirp;
    // Shared by every Io and never reset, so a test must compare it with a value taken beforehand.
    static inline std::atomic<int> done{0};
    static int32_t Done(Pirp *)
    {
        done++;
        return 0;
    }
    // The request and the pirp are linked in both directions before any dispatch. The pirp has one
    // frame, and its completion slot belongs to Done.
    Io(OxsDeviceIdState *id, UCHAR major) : request(major)
    {
        pirp = ZarvoCreatePirp(id, 1);
        pirp->request = request.irp();
        ZarvoPlatformSetRequestPirp(request.irp(), pirp);
        pirp->frames[0].completion = Done;
    }
    // The body runs before the data members are destroyed, so the pirp goes while its request
    // still exists.
    ~Io() { ZarvoDestroyPirp(pirp); }
};

class DeviceGroupTest : public ::testing::Test
{
protected:
    // The mark is taken before the group is created, so a block the group leaves behind is
    // reported too. With the bottom inline, a request that gets there has completed by the time
    // the dispatch or resume returns.
    void SetUp() override
    {
        fake.mode = BottomMode::Inline;
        fake.lastFailStatus = 0;
        mark = QvkPoolMark();
        group = OxsCreateDeviceGroup();
    }
    // The group goes first, since the list and the pool can be empty only after that. A test that
    // creates a second group must destroy it itself.
    void TearDown() override
    {
        OxsDestroyDeviceGroup(group);
        EXPECT_EQ(pLeOxsDeviceGroupList, nullptr);
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    OxsDeviceGroup *group = nullptr;
    ULONGLONG mark = 0;
};

// A handle is the group's address as an integer. It has to match a group on the list before it is
// used, so stale or invented values get a status back.
TEST_F(DeviceGroupTest, TheValueIsReachedOnlyThroughALiveGroupHandle)
{
    uint64_t handle = reinterpret_cast<uintptr_t>(group);
    uint32_t value = 0;
    EXPECT_EQ(OxsDeviceGroupSetValue(handle, 0x1234), 0u);
    EXPECT_EQ(OxsDeviceGroupGetValue(handle, &value), 0u);
    EXPECT_EQ(value, 0x1234u);
    // This address lies inside the live group, yet it is refused: only the exact start of a group
    // matches.
    EXPECT_EQ(OxsDeviceGroupGetValue(handle + 8, &value), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(OxsDeviceGroupGetValue(0, &value), OXS_STATUS_NOT_FOUND);
    OxsDeviceGroup *other = OxsCreateDeviceGroup();
    uint64_t otherHandle = reinterpret_cast<uintptr_t>(other);
    EXPECT_EQ(OxsDeviceGroupSetValue(otherHandle, 7), 0u);
    OxsDestroyDeviceGroup(other);
    // No group is created after the destroy, so the old address cannot belong to a new one here.
    EXPECT_EQ(OxsDeviceGroupSetValue(otherHandle, 7), OXS_STATUS_NOT_FOUND);
    // Each successful lookup must have given its reference back.
    EXPECT_EQ(group->references, 0);
}

TEST_F(DeviceGroupTest, MembersAreRecordedOnTheirSideAndInferiorsKnown)
{
    // With false as the third argument the bottom joins on the imported side; Member leaves the
    // argument out and lands on the exported side.
    Column imported(0x601, 0, false);
    OxsAddDeviceToGroup(group, imported.bottom);
    {
        Member member(0x602, group);
        EXPECT_EQ(member.column.id->exportedGroup, group);
        EXPECT_EQ(member.column.id->groupMemberDevice, member.column.bottom);
        EXPECT_EQ(imported.id->importedGroup, group);
        EXPECT_EQ(OxsExportedMember(group->exportedMembers), member.column.id);
        EXPECT_EQ(OxsImportedMember(group->importedMembers), imported.id);
        // Only the device above an exported bottom counts as inferior, not either of the bottoms.
        EXPECT_EQ(member.inferior->groupMember, 1);
        EXPECT_EQ(OxsDeviceIsInferior(member.inferior), 1);
        EXPECT_EQ(OxsDeviceIsInferior(member.column.bottom), 0);
        EXPECT_EQ(OxsDeviceIsInferior(imported.bottom), 0);
    }
    OxsRemoveDeviceFromGroup(group, imported.bottom);
    EXPECT_EQ(imported.id->importedGroup, nullptr);
    // The exported side was emptied by Member's destructor at the brace above, the imported side
    // by the explicit removal.
    EXPECT_EQ(group->exportedMembers, nullptr);
    EXPECT_EQ(group->importedMembers, nullptr);
}

TEST_F(DeviceGroupTest, AGroupDestroyedWithMembersLeavesNoneOfThemPointingAtIt)
{
    Column exported(0x609, 0), imported(0x60A, 0, false);
    OxsDeviceGroup *doomed = OxsCreateDeviceGroup();
    OxsAddDeviceToGroup(doomed, exported.bottom);
    OxsAddDeviceToGroup(doomed, imported.bottom);
    // Cleared here so that the message found below can come only from this destroy.
    QvkDebugLogClear();
    OxsDestroyDeviceGroup(doomed);
    EXPECT_TRUE(LogHas("still has members"));
    EXPECT_EQ(exported.id->exportedGroup, nullptr);
    EXPECT_EQ(exported.id->groupMemberDevice, nullptr);
    EXPECT_EQ(imported.id->importedGroup, nullptr);
}

TEST_F(DeviceGroupTest, TheInferiorsOfAllMembersSuspendAndResumeTogether)
{
    Member a(0x603, group), b(0x604, group);
    OxsSuspendInferiorDevicesInGroup(group);
    EXPECT_EQ(group->busy, 1);
    // Declared after the members, so the pirps are destroyed before the columns they were created
    // for.
    Io ioA(a.column.id, IRP_MJ_READ), ioB(b.column.id, IRP_MJ_WRITE);
    int before = Io::done;
    ZarvoDispatchX(a.inferior, ioA.pirp, 0);
    ZarvoDispatchX(b.inferior, ioB.pirp, 0);
    EXPECT_EQ(a.inferior->queuedCount, 1);
    EXPECT_EQ(b.inferior->queuedCount, 1);
    EXPECT_EQ(Io::done - before, 0);
    OxsResumeInferiorDevicesInGroup(group);
    // Both queued requests complete inside the resume: the difference goes from 0 to 2 without any
    // wait.
    EXPECT_EQ(Io::done - before, 2);
    EXPECT_EQ(group->busy, 0);
    EXPECT_EQ(a.inferior->suspendCount + b.inferior->suspendCount, 0);
}

TEST_F(DeviceGroupTest, ClassBlocksOfAnImportedMemberRejectThatClassAtTheInferiors)
{
    Column imported(0x605, 0, false);
    OxsAddDeviceToGroup(group, imported.bottom);
    {
        Member member(0x606, group);
        // Each call uses a new request and clears the status first, so the result belongs to this
        // dispatch alone, and 0 means no failure was recorded. The Io dies on return, so the
        // request must be finished by then.
        auto dispatch = [&](UCHAR major) {
            Io io(member.column.id, major);
            fake.lastFailStatus = 0;
            ZarvoDispatchX(member.inferior, io.pirp, 0);
            return fake.lastFailStatus.load();
        };
        // The control names the imported id, but its effect shows at the inferior of the exported
        // member in the same group.
        EXPECT_EQ(OxavControlInferiorIo(OXS_INFERIOR_BLOCK(OXS_GROUP_BLOCK_WRITES), nullptr, imported.id), 0);
        EXPECT_EQ(group->classBlocks[OXS_GROUP_BLOCK_WRITES], 1);
        EXPECT_EQ(dispatch(IRP_MJ_WRITE), OXS_STATUS_FAILED);
        EXPECT_EQ(dispatch(IRP_MJ_READ), 0u);
        EXPECT_EQ(member.inferior->suspendCount, 0); // resumed again

        OxavControlInferiorIo(OXS_INFERIOR_UNBLOCK(OXS_GROUP_BLOCK_WRITES), nullptr, imported.id);
        // A lowering without a raise leaves the counter at 0.
        OxavControlInferiorIo(OXS_INFERIOR_UNBLOCK(OXS_GROUP_BLOCK_READS), nullptr, imported.id);
        for (int32_t counter : group->classBlocks)
            EXPECT_EQ(counter, 0);
        EXPECT_EQ(dispatch(IRP_MJ_WRITE), 0u);
        EXPECT_EQ(dispatch(IRP_MJ_READ), 0u);

        // An exported member is no imported one: nothing changes.
        OxavControlInferiorIo(OXS_INFERIOR_BLOCK(OXS_GROUP_BLOCK_READS), nullptr, member.column.id);
        EXPECT_EQ(group->classBlocks[OXS_GROUP_BLOCK_READS], 0);
    }
    OxsRemoveDeviceFromGroup(group, imported.bottom);
}

TEST_F(DeviceGroupTest, AControlReachesTheGroupsOfTheExportedMembersToo)
{
    // imported -> group <- member; member's id is also imported into inner,
    // whose exported member is innerMember.
    Column imported(0x60B, 0, false);
    OxsAddDeviceToGroup(group, imported.bottom);
    OxsDeviceGroup *inner = OxsCreateDeviceGroup();
    {
        Member member(0x60C, group);
        Member innerMember(0x60D, inner);
        // Adding the inferior instead of the bottom puts the same id on the imported side of inner
        // while it stays exported in group. That link carries the control from one group to the
        // next.
        OxsAddDeviceToGroup(inner, member.inferior);
        OxavControlInferiorIo(OXS_INFERIOR_BLOCK(OXS_GROUP_BLOCK_OTHER), nullptr, imported.id);
        EXPECT_EQ(group->classBlocks[OXS_GROUP_BLOCK_OTHER], 1);
        EXPECT_EQ(inner->classBlocks[OXS_GROUP_BLOCK_OTHER], 1);
        OxavControlInferiorIo(OXS_INFERIOR_UNBLOCK(OXS_GROUP_BLOCK_OTHER), nullptr, imported.id);
        EXPECT_EQ(group->classBlocks[OXS_GROUP_BLOCK_OTHER], 0);
        EXPECT_EQ(inner->classBlocks[OXS_GROUP_BLOCK_OTHER], 0);
        EXPECT_EQ(group->busy + inner->busy, 0);
        // Must come before the closing brace, where Member destroys this inferior. innerMember
        // leaves there too, so inner is empty when it is destroyed.
        OxsRemoveDeviceFromGroup(inner, member.inferior);
    }
    OxsDestroyDeviceGroup(inner);
    OxsRemoveDeviceFromGroup(group, imported.bottom);
}

TEST_F(DeviceGroupTest, AddingAnExportedMemberWaitsForAnInferiorSuspension)
{
    Member a(0x607, group);
    Column late(0x608, 0);
    OxsSuspendInferiorDevicesInGroup(group);
    std::atomic<bool> added{false};
    // The add blocks in its own thread, because this thread has to issue the resume that lets it
    // go on.
    std::thread adder([&] {
        OxsAddDeviceToGroup(group, late.bottom);
        added = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the adder sleeps on the group, reading the count under the group's lock. The
    // deadline keeps a failure from hanging the test.
    while (true) {
        ZarvoPlatformLock(&group->lock);
        int sleepers = group->sleepers;
        ZarvoPlatformUnlock(&group->lock);
        if (sleepers == 1 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(added);
    OxsResumeInferiorDevicesInGroup(group);
    adder.join();
    EXPECT_EQ(late.id->exportedGroup, group);
    // late is a plain Column, so nothing else takes it out of the group.
    OxsRemoveDeviceFromGroup(group, late.bottom);
}

} // namespace
} // namespace device_group_test
