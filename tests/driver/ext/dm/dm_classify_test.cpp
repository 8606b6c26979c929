// What a request is to DM: the CDB table row for row, the byte ranges of 6-
// to 16-byte CDBs, and the class of each kind of platform request.
#include "dm_core_fixture.h"

#include "../../base/request_fixture.h"

namespace dm_classify_test
{
namespace
{

// Checks the two answers DM's classification gives, a class and whether the request follows, first
// for bare CDBs and then for whole IRPs. In the classes, the low bits are 1 for a read, 2 for a
// write and 3 for both, while the higher bits tell the kind of request. The range test covers the
// step from a CDB's block address and count to bytes, which the IRP test meets again through an
// SRB read.
struct CdbCase {
    std::vector<uint8_t> cdb;
    uint32_t ioClass;
    int32_t follows;
};

TEST(DmClassifyTest, EveryCdbRowGivesItsClassAndWhetherItFollows)
{
    std::vector<CdbCase> cases;
    // Makes a two-byte CDB with byte 1 zero for each opcode, which suits opcodes whose class does
    // not hang on byte 1. The others are added one by one below.
    auto row = [&](std::initializer_list<uint8_t> ops, uint32_t ioClass, int32_t follows) {
        for (uint8_t op : ops)
            cases.push_back({{op, 0}, ioClass, follows});
    };
    row({0x04, 0x15, 0x16, 0x17, 0x3B, 0x55}, 0xA00, 0);
    row({0x12, 0x1A, 0x25, 0x3C, 0x5A, 0x5E, 0xA0, 0xA3}, 0x600, 0);
    row({0xEE, 0xEF}, 0xE00, 0);
    row({0x08, 0x28, 0x3E, 0x52, 0x88, 0xA8}, 0x201, 1);
    // The same class as the first row but following: 0xA00 alone does not tell whether a request
    // follows, so both results are checked.
    row({0x13, 0x2F, 0x35, 0x8F, 0xAF}, 0xA00, 1);
    row({0x51, 0x8B}, 0x203, 1);
    row({0x0A, 0x2A, 0x2E, 0x3F, 0x41, 0x5F, 0x8A, 0x8E, 0x93, 0xAA, 0xAE}, 0x202, 1);
    row({0x00, 0x03, 0x42, 0x4D}, 0x200, 1);
    // Byte 1 decides: XDWRITE/XDREAD's bit 2, service actions in bits 0-4.
    cases.push_back({{0x50, 0x04}, 0x201, 1});
    cases.push_back({{0x53, 0x00}, 0x203, 1});
    cases.push_back({{0x83, 0x10}, 0x201, 1});
    cases.push_back({{0x83, 0x11}, 0x202, 1});
    cases.push_back({{0x83, 0x00}, 0x200, 1});
    cases.push_back({{0x9E, 0x10}, 0x201, 1});
    cases.push_back({{0x9E, 0x11}, 0x200, 1});
    // Of the service actions tried here, this is the one that does not follow; its neighbours 0x10
    // and 0x11 do.
    cases.push_back({{0x9E, 0x12}, 0x600, 0});
    cases.push_back({{0x9F, 0x11}, 0x202, 1});
    cases.push_back({{0x9F, 0x10}, 0x200, 1});
    for (const CdbCase &c : cases) {
        DmCdbClass got = DmClassifyCdb(c.cdb.data(), (uint32_t)c.cdb.size());
        EXPECT_EQ(got.ioClass, c.ioClass) << std::hex << (int)c.cdb[0] << " " << (int)c.cdb[1];
        EXPECT_EQ(got.follows, c.follows) << std::hex << (int)c.cdb[0] << " " << (int)c.cdb[1];
    }
}

TEST(DmClassifyTest, RangesOfCdbsAreTheirBlocksTimesTheBlockSize)
{
    // offset and bytes count only where has is 1. The 16-byte row has its 1 in byte 5 of an
    // address in bytes 2 to 9, so the block is 0x100000000 and a 32-bit address would lose it.
    // Opcode 0x5F has a known length and a write class but no block range.
    struct Case {
        std::vector<uint8_t> cdb;
        int32_t has;
        uint64_t offset, bytes;
    } cases[] = {
        {{0x08, 0x01, 0x02, 0x03, 0x04, 0}, 1, 0x010203ull * 512, 4 * 512},
        {{0x0A, 0x00, 0x00, 0x10, 0x00, 0}, 1, 0x10ull * 512, 256 * 512}, // 0 blocks is 256
        {{0x28, 0, 0x00, 0x01, 0x00, 0x00, 0, 0x00, 0x80, 0}, 1, 0x10000ull * 512, 0x80 * 512},
        {{0xA8, 0, 0, 0, 0, 0x20, 0, 0, 0x01, 0x00, 0, 0}, 1, 0x20ull * 512, 0x100 * 512},
        {{0x8A, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0, 0, 0, 0x08, 0, 0}, 1, 0x100000000ull * 512, 8 * 512},
        {{0x5F, 0, 0, 0, 0, 0, 0, 0, 0x18, 0}, 0, 0, 0},
        {{0x28, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0}, // 8 bytes: no CDB length DM knows
    };
    for (const Case &c : cases) {
        uint64_t offset = 0, bytes = 0;
        EXPECT_EQ(DmCdbRange(c.cdb.data(), (uint32_t)c.cdb.size(), 512, &offset, &bytes), c.has)
            << std::hex << (int)c.cdb[0] << " " << c.cdb.size();
        if (c.has) {
            EXPECT_EQ(offset, c.offset) << std::hex << (int)c.cdb[0];
            EXPECT_EQ(bytes, c.bytes) << std::hex << (int)c.cdb[0];
        }
    }
}

// Starts from a zeroed area on each call, so nothing carries over between requests. The 4096 is
// the block size that scales the SRB read's range below.
DmPirpArea Classified(IRP *irp)
{
    DmPirpArea area = {};
    DmClassify(&area, irp, 4096);
    return area;
}

TEST(DmClassifyTest, EachKindOfRequestHasItsClass)
{
    testreq::Request read(IRP_MJ_READ);
    // A read IRP carries bytes already, so 8192 and 4096 come back unscaled.
    read.location()->Parameters.Read.ByteOffset.QuadPart = 8192;
    read.location()->Parameters.Read.Length = 4096;
    DmPirpArea a = Classified(read.irp());
    EXPECT_EQ(a.ioClass, 1u);
    EXPECT_EQ(a.follows, 1);
    EXPECT_EQ(a.offset, 8192u);
    EXPECT_EQ(a.length, 4096u);
    testreq::Request write(IRP_MJ_WRITE);
    EXPECT_EQ(Classified(write.irp()).ioClass, 2u);

    for (ULONG code : {0x41018u, 0x70000u, 0x2D1400u}) {
        auto control = testreq::Request::Control(code, 0, 64);
        a = Classified(control->irp());
        EXPECT_EQ(a.ioClass, 0x500u) << std::hex << code;
        EXPECT_EQ(a.follows, 0) << std::hex << code;
    }
    auto other = testreq::Request::Control(0x2D0C10, 0, 64);
    EXPECT_EQ(Classified(other->irp()).ioClass, 0x100u);
    EXPECT_EQ(Classified(other->irp()).follows, 1);

    // A pass-through adds 0x100 to its CDB's class, in either header layout;
    // one too short for its header is a plain device control.
    for (bool is32 : {false, true}) {
        auto inquiry = testreq::Request::PassThrough(0x12, is32, 128);
        a = Classified(inquiry->irp());
        EXPECT_EQ(a.ioClass, 0x700u) << is32;
        EXPECT_EQ(a.follows, 0) << is32;
        auto readThrough = testreq::Request::PassThrough(0x28, is32, 128);
        EXPECT_EQ(Classified(readThrough->irp()).ioClass, 0x301u) << is32;
    }
    // The same opcode gave 0x301 above; with 20 bytes the header does not fit, so the CDB is not
    // used.
    auto shortThrough = testreq::Request::PassThrough(0x28, false, 20);
    EXPECT_EQ(Classified(shortThrough->irp()).ioClass, 0x100u);

    auto srbRead = testreq::Request::Scsi(0x28);
    // In a 10-byte read, byte 5 is the low byte of the block address and byte 8 that of the count:
    // block 2 and one block, so offset 8192 and length 4096.
    srbRead->srb.Cdb[5] = 2;
    srbRead->srb.Cdb[8] = 1;
    a = Classified(srbRead->irp());
    EXPECT_EQ(a.ioClass, 0x201u);
    EXPECT_EQ(a.offset, 2u * 4096);
    EXPECT_EQ(a.length, 4096u);
    for (UCHAR function :
         {SRB_FUNCTION_RELEASE_QUEUE, SRB_FUNCTION_SHUTDOWN, SRB_FUNCTION_FLUSH, SRB_FUNCTION_CLAIM_DEVICE}) {
        // CDB 0x00 by itself would give 0x200, so 0x900 and 0x100 show that the SRB function
        // decides before the CDB is looked at.
        auto srb = testreq::Request::Scsi(0x00);
        srb->srb.Function = function;
        a = Classified(srb->irp());
        EXPECT_EQ(a.ioClass, function == SRB_FUNCTION_CLAIM_DEVICE ? 0x100u : 0x900u) << (int)function;
        EXPECT_EQ(a.follows, 1) << (int)function;
    }

    // Shares class 0x100 with a plain device control but does not follow, while a flush has class
    // 0 and does.
    testreq::Request wmi(IRP_MJ_SYSTEM_CONTROL);
    EXPECT_EQ(Classified(wmi.irp()).ioClass, 0x100u);
    EXPECT_EQ(Classified(wmi.irp()).follows, 0);
    testreq::Request flush(IRP_MJ_FLUSH_BUFFERS);
    EXPECT_EQ(Classified(flush.irp()).ioClass, 0u);
    EXPECT_EQ(Classified(flush.irp()).follows, 1);
}

} // namespace
} // namespace dm_classify_test
