// Split pirps: the child's range, IRP, partial MDL and request block with its
// CDB rewritten in each READ and WRITE layout, the requests that cannot be
// split, the parent link, and the offset conversion.
#include "win_fixture.h"

#include "nt/srb.h"
#include "scsi_status.h"
#include "split_pirp.h"
#include "win_scsi_build.h"

namespace split_pirp_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class SplitPirpTest : public WinTest
{
protected:
    void SetUp() override
    {
        // The SRB lookaside keeps freed entries: have it hold the two a parent
        // and its child use before the pool mark, so that they are no leak.
        void *first = ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside);
        void *second = ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside);
        ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, first);
        ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, second);
        WinTest::SetUp();
        OxsDevIdUnion id = MakeId("oxav", 2, 0x124);
        state = OxsDeviceIdOpen(&id);
        state->blockSize = 512;
        dev.idState = state;
        buffer.assign(1u << 20, 0);
    }
    void TearDown() override
    {
        if (parent)
            TearDownParent();
        OxsDeviceIdClose(state);
        WinTest::TearDown();
    }

    // A parent carrying a read of the whole buffer at byte offset 0.
    void ReadParent(uint64_t byteOffset = 0)
    {
        IRP *irp = ZarvoWinCreateRwIrp(byteOffset, buffer.data(), (uint32_t)buffer.size(), 1, 4, 1);
        ASSERT_NE(irp, nullptr);
        Adopt(irp);
    }
    // A parent carrying an SRB with the given CDB over the first `length`
    // bytes of the buffer.
    void ScsiParent(std::initializer_list<uint8_t> cdbBytes, uint32_t length = 8192)
    {
        ZarvoSCSICdb_t cdb{};
        std::copy(cdbBytes.begin(), cdbBytes.end(), cdb.arCommandBytes);
        cdb.nCommandBytes = (int32_t)cdbBytes.size();
        cdb.pExtendedData = reinterpret_cast<uintptr_t>(buffer.data());
        cdb.nExtendedDataBytes = (int32_t)length;
        cdb.flags = ZARVO_CDB_DATA_IN;
        IRP *irp = ZarvoWinCreateSCSIIrp(&cdb, 4, 1);
        ASSERT_NE(irp, nullptr);
        Adopt(irp);
    }
    void Adopt(IRP *irp)
    {
        parent = ZarvoCreatePirp(state, 1);
        parent->request = irp;
        ZarvoPlatformSetRequestPirp(irp, parent);
    }
    void TearDownParent()
    {
        IRP *irp = parent->request;
        ZarvoDestroyPirp(parent);
        ZarvoWinDestroyIrp(irp);
        parent = nullptr;
    }
    static bool IsReadCase(uint8_t code)
    {
        return code == SCSIOP_READ6 || code == SCSIOP_READ || code == SCSIOP_READ12 || code == SCSIOP_READ16;
    }
    static SCSI_REQUEST_BLOCK *Srb(Pirp *pirp)
    {
        return IoGetCurrentIrpStackLocation(pirp->request)->Parameters.Scsi.Srb;
    }
    static IO_STACK_LOCATION *Location(Pirp *pirp) { return IoGetCurrentIrpStackLocation(pirp->request); }

    OxsDeviceIdState *state = nullptr;
    ZarvoDev dev{};
    std::vector<uint8_t> buffer;
    Pirp *parent = nullptr;
};

TEST_F(SplitPirpTest, AReadTenAtOneMebibyteCarriesBlock2048AndEightBlocks)
{
    ScsiParent({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 16, 0});
    Srb(parent)->SrbFlags |= SRB_FLAGS_ADAPTER_CACHE_ENABLE;
    uint64_t length = 4096;
    Pirp *child = OxavCreateSplitPirp(parent, &dev, 1048576, 512, &length, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(length, 4096u);
    SCSI_REQUEST_BLOCK *srb = Srb(child);
    EXPECT_EQ(std::vector<uint8_t>(srb->Cdb, srb->Cdb + 10),
              (std::vector<uint8_t>{SCSIOP_READ, 0, 0x00, 0x00, 0x08, 0x00, 0, 0x00, 0x08, 0}));
    EXPECT_EQ(srb->CdbLength, 10);
    EXPECT_EQ(srb->Length, sizeof(SCSI_REQUEST_BLOCK));
    EXPECT_EQ(srb->QueueAction, SRB_SIMPLE_TAG_REQUEST);
    EXPECT_EQ(srb->SrbFlags, (ULONG)(SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_NO_QUEUE_FREEZE |
                                     SRB_FLAGS_DATA_IN | SRB_FLAGS_ADAPTER_CACHE_ENABLE));
    EXPECT_EQ(srb->DataTransferLength, 4096u);
    EXPECT_EQ(srb->DataBuffer, buffer.data() + 512);
    EXPECT_EQ(srb->SenseInfoBufferLength, 18);
    EXPECT_EQ(srb->OriginalRequest, child->request);
    EXPECT_EQ(MmGetMdlByteCount(child->request->MdlAddress), 4096u);
    EXPECT_EQ(child->request->StackCount, parent->request->StackCount);
    EXPECT_EQ(ZarvoPlatformRequestPirp(child->request), child);
    EXPECT_EQ(child->parent, parent);
    EXPECT_EQ(child->master, parent->master);
    EXPECT_EQ(parent->children, &child->siblings);

    EXPECT_EQ(OxavDestroySplitPirp(child), parent);
    EXPECT_EQ(parent->children, nullptr);
}

// A synchronous child of a caller's pirp (a user's SCSI command split by an
// extension) is the caller's too: its waits end with that caller.
TEST_F(SplitPirpTest, AChildOfACallersSynchronousPirpIsTheCallers)
{
    struct Case {
        bool sync;
        int32_t forCaller;
        int32_t childForCaller;
    } cases[] = {{true, 1, 1}, {true, 0, 0}, {false, 1, 0}, {false, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sync ? "synchronous" : "asynchronous") + " parent, forCaller " +
                     std::to_string(c.forCaller));
        IRP *irp = ZarvoWinCreateRwIrp(0, buffer.data(), 8192, 1, 4, 1);
        ASSERT_NE(irp, nullptr);
        Pirp *p = c.sync ? ZarvoCreateSyncPirp(state) : ZarvoCreatePirp(state, 1);
        p->request = irp;
        p->forCaller = c.forCaller;
        ZarvoPlatformSetRequestPirp(irp, p);
        uint64_t length = 4096;
        Pirp *child = OxavCreateSplitPirp(p, &dev, 0, 0, &length, 0);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->forCaller, c.childForCaller);
        EXPECT_EQ(OxavDestroySplitPirp(child), p);
        if (c.sync)
            ZarvoDestroySyncPirp(p);
        else
            ZarvoDestroyPirp(p);
        ZarvoWinDestroyIrp(irp);
    }
}

TEST_F(SplitPirpTest, EachCdbLayoutGetsItsOwnAddressAndCount)
{
    // Block 0x1234 (byte offset 0x1234 * 512), two blocks.
    const uint64_t offset = 0x1234ull * 512;
    struct Case {
        std::initializer_list<uint8_t> parentCdb;
        std::vector<uint8_t> childCdb;
    } cases[] = {
        {{SCSIOP_READ6, 0xE0, 0, 0, 9, 0}, {SCSIOP_READ6, 0xE0, 0x12, 0x34, 2, 0}},
        {{SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 9, 0}, {SCSIOP_WRITE, 0, 0, 0, 0x12, 0x34, 0, 0, 2, 0}},
        {{SCSIOP_READ12, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0},
         {SCSIOP_READ12, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 2, 0, 0}},
        {{SCSIOP_WRITE16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0},
         {SCSIOP_WRITE16, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 2, 0, 0}},
    };
    for (const Case &c : cases) {
        ScsiParent(c.parentCdb);
        uint64_t length = 1024;
        Pirp *child = OxavCreateSplitPirp(parent, &dev, offset, 0, &length, 1);
        ASSERT_NE(child, nullptr) << (int)*c.parentCdb.begin();
        SCSI_REQUEST_BLOCK *srb = Srb(child);
        EXPECT_EQ(std::vector<uint8_t>(srb->Cdb, srb->Cdb + srb->CdbLength), c.childCdb);
        EXPECT_EQ(srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION,
                  (ULONG)(IsReadCase(c.childCdb[0]) ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT));
        OxavDestroySplitPirp(child);
        TearDownParent();
    }
}

TEST_F(SplitPirpTest, RequestsThatCannotBeSplitGiveNullAndLeaveNothing)
{
    struct Case {
        std::initializer_list<uint8_t> cdb;
        uint64_t byteOffset;
        uint64_t length;
    } cases[] = {
        {{0x12, 0, 0, 0, 36, 0}, 0, 512},                                      // INQUIRY
        {{SCSIOP_READ6, 0, 0, 0, 9, 0}, 0x200000ull * 512, 512},               // past 21 bits
        {{SCSIOP_READ6, 0, 0, 0, 9, 0}, 0, 0},                                 // no count of 0 blocks
        {{SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 0x100000000ull * 512, 512}, // past 32 bits
        {{SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 100, 512},                  // not on a block
        {{SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 9, 0}, 0, 100},                    // not whole blocks
        {{SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}, 0, 512},              // 12 bytes of a 10-byte code
        {{SCSIOP_OPERATION32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 512},
    };
    for (const Case &c : cases) {
        ScsiParent(c.cdb);
        uint64_t length = c.length;
        EXPECT_EQ(OxavCreateSplitPirp(parent, &dev, c.byteOffset, 0, &length, 0), nullptr)
            << (int)*c.cdb.begin() << " at " << c.byteOffset;
        EXPECT_EQ(parent->children, nullptr);
        TearDownParent();
    }
}

TEST_F(SplitPirpTest, AReadSplitIsCutAtTheEndOfItsParent)
{
    ReadParent();
    struct Case {
        int32_t bufferOffset;
        uint64_t asked, got;
    } cases[] = {{960 * 1024, 64 * 1024, 64 * 1024}, {992 * 1024, 64 * 1024, 32 * 1024}};
    for (const Case &c : cases) {
        uint64_t length = c.asked;
        Pirp *child = OxavCreateSplitPirp(parent, &dev, 7 * 4096, c.bufferOffset, &length, 1);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(length, c.got);
        IO_STACK_LOCATION *location = Location(child);
        EXPECT_EQ(location->MajorFunction, IRP_MJ_READ);
        EXPECT_EQ(location->Parameters.Read.Length, c.got);
        EXPECT_EQ(location->Parameters.Read.ByteOffset.QuadPart, 7 * 4096);
        EXPECT_EQ(MmGetMdlVirtualAddress(child->request->MdlAddress), buffer.data() + c.bufferOffset);
        EXPECT_EQ(OxavDestroySplitPirp(child), parent);
    }
    uint64_t length = 512;
    EXPECT_EQ(OxavCreateSplitPirp(parent, &dev, 0, (int32_t)buffer.size() + 512, &length, 1), nullptr);
}

TEST_F(SplitPirpTest, AConversionIsUndoneByItsIodone)
{
    ReadParent(8192);
    EXPECT_EQ(OxsConvertPirpForDispatch(parent, nullptr, 4096), parent);
    EXPECT_EQ(Location(parent)->Parameters.Read.ByteOffset.QuadPart, 8192 + 4096);
    EXPECT_EQ(parent->pendingChildren, 1);
    OxsConvertPirpForIodone(parent, 4096);
    EXPECT_EQ(Location(parent)->Parameters.Read.ByteOffset.QuadPart, 8192);
    EXPECT_EQ(parent->pendingChildren, 0);

    // A child without a conversion of its own hands the undo to its parent.
    uint64_t length = 4096;
    Pirp *child = OxavCreateSplitPirp(parent, &dev, 0, 0, &length, 1);
    ASSERT_NE(child, nullptr);
    OxsConvertPirpForIodone(child, 512);
    EXPECT_EQ(parent->children, nullptr);
    EXPECT_EQ(Location(parent)->Parameters.Read.ByteOffset.QuadPart, 8192 - 512);
    EXPECT_EQ(OxavDestroySplitPirp(child), nullptr); // already unlinked
}

// The cancel of a request whose asynchronous children are out is the split's
// to hand on: its routine sits on the request from the first child to the
// last, and a cancel that finds no child below the base leaves the children
// to end as they would, their parent completing after them.
TEST_F(SplitPirpTest, ARequestCarriesTheSplitsCancelRoutineWhileItsChildrenAreOut)
{
    enum When { kNever, kWhileOut, kBefore };
    for (When when : {kNever, kWhileOut, kBefore}) {
        SCOPED_TRACE(when == kNever      ? "not cancelled"
                     : when == kWhileOut ? "cancelled while out"
                                         : "cancelled before");
        ReadParent();
        if (when == kBefore)
            IoCancelIrp(parent->request);
        uint64_t length = 4096;
        Pirp *first = OxavCreateSplitPirp(parent, &dev, 0, 0, &length, 0);
        Pirp *second = OxavCreateSplitPirp(parent, &dev, 4096, 4096, &length, 0);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(parent->request->CancelRoutine != nullptr, when != kBefore);
        if (when == kWhileOut) {
            EXPECT_TRUE(IoCancelIrp(parent->request));
            EXPECT_EQ(parent->childCancel, 2);
        }
        EXPECT_EQ(OxavDestroySplitPirp(first), parent);
        EXPECT_EQ(parent->request->CancelRoutine != nullptr, when == kNever);
        EXPECT_EQ(OxavDestroySplitPirp(second), parent);
        EXPECT_EQ(parent->request->CancelRoutine, nullptr);
        EXPECT_EQ(parent->childCancel, 0);
        TearDownParent();
    }
}

} // namespace
} // namespace split_pirp_test
