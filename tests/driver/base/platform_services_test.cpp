// Platform services: the clock, identifier strings, the Kalderion port id
// and the INQUIRY through a device's column, whose byte count must fit the
// additional length.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core_fixture.h"
#include "platform_services.h"
#include "request_fixture.h"
#include "scsi_lun_fixture.h"
#include "scsi_status.h"

namespace platform_services_test
{

using namespace corefix;
using testreq::Request;

namespace
{

// Runs an INQUIRY through a column against a scripted LUN, and checks the clock, identifier
// strings and port id directly. For the INQUIRY, ScsiBuilder turns a CDB into a request, LunBottom
// answers it from lun, and the destroy hook drops it. The map live owns each built request between
// those two hooks, keyed by its IRP. The hooks must be installed before OxsInquiry is called.
scsilun::Lun lun;
std::map<IRP *, std::unique_ptr<Request>> live;

IRP *ScsiBuilder(const ZarvoSCSICdb_t *cdb, int32_t, int32_t)
{
    auto request = Request::Scsi(cdb->arCommandBytes[0]);
    SCSI_REQUEST_BLOCK &srb = request->srb;
    srb.CdbLength = static_cast<UCHAR>(cdb->nCommandBytes);
    std::memcpy(srb.Cdb, cdb->arCommandBytes, sizeof srb.Cdb);
    srb.DataBuffer = reinterpret_cast<void *>(static_cast<uintptr_t>(cdb->pExtendedData));
    srb.DataTransferLength = static_cast<ULONG>(cdb->nExtendedDataBytes);
    // Taken before the move below, which leaves request null. The srb reference stays valid
    // because only the pointer moves, not the Request.
    IRP *irp = request->irp();
    live[irp] = std::move(request);
    return irp;
}

// Answers the SRB from the scripted LUN (good status only).
void LunBottom(ZarvoDevState *ds, IRP *request)
{
    SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request);
    scsilun::Answer a = lun.Execute(srb->Cdb, srb->CdbLength, static_cast<uint8_t *>(srb->DataBuffer),
                                    srb->DataTransferLength);
    srb->ScsiStatus = a.scsiStatus;
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // The requested length is replaced by the count actually transferred, as an SRB reports it on
    // completion.
    srb->DataTransferLength = a.transferred;
    request->IoStatus.Status = STATUS_SUCCESS;
    request->IoStatus.Information = a.transferred;
    // A pirp with a syncSema gets its answer in the request fields alone; other requests are
    // completed through FinishBottom.
    Pirp *pirp = ZarvoPlatformRequestPirp(request);
    if (pirp == nullptr || pirp->syncSema == nullptr)
        FinishBottom(ds, request);
}

TEST(PlatformServices, InquiryNeedsAByteCountThatFitsTheAdditionalLength)
{
    StartCore();
    zarvoPlatformHooks.createScsiRequest = ScsiBuilder;
    zarvoPlatformHooks.destroyRequest = [](IRP *request) { live.erase(request); };
    zarvoPlatformHooks.bottomDispatch = LunBottom;
    // Marked before the inner scope, so the column is already destroyed when the pool is compared
    // with this point.
    ULONGLONG mark = QvkPoolMark();
    {
        Column column(0x61, 0);
        lun.inquiry.assign(36, 0);
        memcpy(lun.inquiry.data() + 8, "OXA     KALDERION       ", 24);
        unsigned char inquiry[255] = {};
        ZarvoSCSIStatus_t result{};
        struct Case {
            uint8_t additional;
            // The LUN returns 36 bytes each time. The total is the additional length plus 5: 31
            // gives 36, 32 gives 37 and is still accepted, 91 gives 96 (0x60) and returns 1.
            int32_t expected;
        } cases[] = {{31, 0}, {32, 0}, {91, 1}};
        for (const Case &c : cases) {
            lun.inquiry[4] = c.additional;
            ZarvoLogMask |= ZARVO_LOG_SCSI;
            // Cleared per case so that a message left by an earlier case can't satisfy or spoil
            // the check.
            QvkDebugLogClear();
            EXPECT_EQ(OxsInquiry(column.bottom, inquiry, &result), c.expected) << int(c.additional);
            EXPECT_EQ(result.nBytesXfered, 36u);
            EXPECT_EQ(
                LogHas("Inquiry Pirp succeeded (vid OXA      : pid KALDERION       ), but mismatch between "
                       "nBytesXfered (0x24) and addlen (0x60)"),
                c.expected == 1);
        }
        // The allocation length 0xFF equals the 255 bytes of the inquiry buffer.
        EXPECT_EQ(lun.cdbs.back(), (std::vector<uint8_t>{0x12, 0, 0, 0, 0xFF, 0}));
        ZarvoLogMask &= ~ZARVO_LOG_SCSI;
    }
    // Empty only if every request that was built also reached the destroy hook.
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    zarvoPlatformHooks.bottomDispatch = FakeBottom;
}

TEST(PlatformServices, TimeIsNanosecondsSince1970)
{
    // Read before the call under test, so the result can't be smaller than expected; the upper
    // bound allows five seconds between the two readings.
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    uint64_t ns = OxsPlatformGetTime();
    // 1970-01-01 is 116444736000000000 units of 100 ns after 1601-01-01.
    uint64_t expected = (uint64_t)(before.QuadPart - 116444736000000000LL) * 100u;
    EXPECT_GE(ns, expected);
    EXPECT_LT(ns - expected, 5000000000ull);
}

TEST(PlatformServices, IdStringsAreDecimal)
{
    char buffer[8];
    EXPECT_EQ(OxavGetLunIdStr(12, buffer, nullptr, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "12");
    // Eight bytes hold seven digits and the terminator. The return value counts the characters
    // stored, not the nine needed.
    EXPECT_EQ(OxavGetTgtIdStr(123456789, buffer, nullptr, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "1234567");
}

TEST(PlatformServices, KaldPortIdNeedsTheFullKalderionInquiry)
{
    unsigned char inquiry[255] = {};
    // 123 + 5 = 128 bytes, just enough to cover index 127. With 122 the last id byte falls outside
    // and the call returns 1.
    inquiry[4] = 123;
    memcpy(inquiry + 8, "OXA     KALDERION       ", 24);
    inquiry[36] = 'A';
    inquiry[37] = 'f';
    inquiry[76] = 0x01;
    inquiry[122] = 0x22;
    inquiry[123] = 0x03;
    inquiry[124] = 0x10;
    inquiry[125] = 0x20;
    inquiry[126] = 0x30;
    inquiry[127] = 0x40;
    uint64_t id = 0;
    ASSERT_EQ(OxavGetKaldPortId(inquiry, &id), 0);
    // Byte 76 and bytes 124 to 127 lead, then the hex digits 'A' and 'f' in either case, then byte
    // 122; byte 123 is added last, giving 0x0110203040AF223.
    EXPECT_EQ(id, ((((0x0110203040ull << 4 | 0xA) << 4 | 0xF) << 8 | 0x22) << 4) + 0x03);
    inquiry[4] = 122;
    EXPECT_EQ(OxavGetKaldPortId(inquiry, &id), 1);
    // The length is made valid again so that only the changed vendor byte can cause the failure.
    inquiry[4] = 123;
    inquiry[8] = 'X';
    EXPECT_EQ(OxavGetKaldPortId(inquiry, &id), 1);
}

} // namespace
} // namespace platform_services_test
