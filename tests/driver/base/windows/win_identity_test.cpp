// Device identities: the rules over INQUIRY and page 0x83 fixtures (one per
// union kind), the address identity, and reading both pages from a disk's
// stack or through the adapter.
#include "win_fixture.h"

#include "../scsi_lun_fixture.h"
#include "kald_id.h"
#include "win_identity.h"

namespace win_identity_test
{
namespace
{

using namespace winfix;

// Feeds hand-built INQUIRY and page 0x83 images to the identity rules and checks the resulting
// kind and 32-byte value. The table test passes the buffers straight to
// ZarvoWinBuildDeviceIdentity; the last test serves them from a simulated LUN behind the fake
// lower driver, so the same rules are reached through real requests. Tests share the global
// `lower`, which WinTest::SetUp resets, and zarvoWinParams.oxavConfigVcmDb, which it does not. The
// environment is registered during static initialisation, before any test runs, and gtest owns it.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

using Bytes = std::vector<uint8_t>;

// Vendor takes bytes 8 to 15 and product bytes 16 to 31, both space-padded, so a vendor over 8
// characters would be overwritten by the product. Byte 0 stays 0, the device type of a disk.
Bytes Inquiry(const char *vendor, const char *product, uint8_t version = 5, uint8_t addLength = 0x8F)
{
    Bytes b(255, 0);
    b[2] = version;
    b[4] = addLength;
    std::memset(&b[8], ' ', 24);
    std::memcpy(&b[8], vendor, std::strlen(vendor));
    std::memcpy(&b[16], product, std::strlen(product));
    return b;
}

// A page 0x83 of the given designators: {code set, association << 4 | type, bytes}.
struct Desig {
    // An assocType of 0x03 is a NAA name of the logical unit itself; 0x13 is the same type with
    // association 1, a name of the target port.
    uint8_t codeSet;
    uint8_t assocType;
    Bytes bytes;
};
// Each designator takes 4 header bytes plus its data, laid end to end from offset 4. One of 16
// bytes moves `at` from 4 to 24, so the page length becomes 20; an empty list gives 0. Nothing
// checks the total, so callers must stay within 255 bytes.
Bytes Page(std::initializer_list<Desig> designators)
{
    Bytes p(255, 0);
    p[1] = 0x83;
    size_t at = 4;
    for (const Desig &d : designators) {
        p[at] = d.codeSet;
        p[at + 1] = d.assocType;
        p[at + 3] = static_cast<uint8_t>(d.bytes.size());
        std::memcpy(&p[at + 4], d.bytes.data(), d.bytes.size());
        at += 4 + d.bytes.size();
    }
    p[3] = static_cast<uint8_t>(at - 4);
    return p;
}

// Consecutive values make a shifted or truncated copy show up in the comparison.
Bytes Seq(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Everything written here lies past the product field, which ends at byte 31. Byte 109 set to 8 is
// what makes the rules treat the volume as the VCM database.
Bytes KalderionInquiry(uint64_t volId, bool vcmDb = false)
{
    Bytes b = Inquiry("OXA", "KALDERION");
    std::memcpy(&b[32], "5670", 4);
    std::memcpy(&b[36], "00000", 5);
    b[43] = '0';
    b[132] = '0';
    ZarvoPutKaldVolId(volId, b.data());
    if (vcmDb)
        b[109] = 8;
    return b;
}

// For a refused case, kind and value are only fillers: the loop stops after comparing the status.
struct Case {
    const char *name;
    Bytes inquiry;
    Bytes page;
    NTSTATUS status;
    uint32_t kind;
    Bytes value; // leading bytes; the rest of the 32 are zero
};

class IdentityTest : public WinTest
{
};

TEST_F(IdentityTest, RulesGiveTheUnionKindAndValueOfEachArray)
{
    // The 16 bytes become 32 upper-case hex digits, which fill the identity value completely.
    const Bytes naa = Seq(0x60, 16);
    Bytes naaText;
    for (uint8_t b : naa) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        naaText.push_back(two[0]);
        naaText.push_back(two[1]);
    }
    const uint64_t volId = 0x0123456789ABCDEFull;
    Bytes volBytes(8);
    std::memcpy(volBytes.data(), &volId, 8);
    // HP OPEN values are these four bytes followed by the designator: 4 + 5 = 9 bytes for the
    // ASCII case, 4 + 3 = 7 for the binary one.
    Bytes hpValue = {0x00, 0x00, 0x30, 0x6E};
    Bytes hpAscii = {'H', 'P', '-', '0', '1'};
    hpValue.insert(hpValue.end(), hpAscii.begin(), hpAscii.end());
    Bytes hpBinValue = {0x00, 0x00, 0x30, 0x6E, 9, 8, 7};

    // The vendor and product choose the rule before the designators are looked at: an ASCII type 1
    // designator is refused for QRT but accepted for ACME. The first Brastovine case must pass
    // over a port name and an ASCII name to reach its third designator. The 40-byte generic
    // designator is cut to the 32 bytes the value holds.
    const Case cases[] = {
        {"kalderion", KalderionInquiry(volId), Page({}), STATUS_SUCCESS, 2, volBytes},
        {"kalderion vcm db", KalderionInquiry(volId, true), Page({}), STATUS_NOT_SUPPORTED, 0, {}},
        {"qrt", Inquiry("QRT", "QRT VOLUME"), Page({{1, 0x03, naa}}), STATUS_SUCCESS, 5, naa},
        {"fsc", Inquiry("FSC VG52", "VOL"), Page({{1, 0x03, naa}}), STATUS_SUCCESS, 5, naa},
        {"qrt not naa",
         Inquiry("QRT", "QRT VOLUME"),
         Page({{2, 0x01, Seq('A', 16)}}),
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"malvine", Inquiry("OXA", "Malvine"), Page({{1, 0x03, naa}}), STATUS_SUCCESS, 7, naaText},
        {"lunz", Inquiry("OXA", "LUNZ"), Page({{1, 0x03, naa}}), STATUS_SUCCESS, 7, naaText},
        {"malvine short naa",
         Inquiry("OXA", "Malvine"),
         Page({{1, 0x03, Seq(1, 8)}}),
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"brastovine", Inquiry("BRASTOVN", "Brastovine Vol"),
         Page({{1, 0x13, Seq(1, 16)}, {2, 0x01, Seq('a', 8)}, {1, 0x03, naa}}), STATUS_SUCCESS, 0, naa},
        {"brastovine none",
         Inquiry("BRASTOVN", "Brastovine Alu"),
         Page({{1, 0x13, Seq(1, 16)}}),
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"brastovine wrong length",
         Inquiry("BRASTOVN", "Brastovine Alu"),
         Page({{1, 0x03, Seq(1, 8)}}),
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"generic binary old", Inquiry("ACME", "DISK", 5), Page({{1, 0x03, Seq(0x20, 12)}}), STATUS_SUCCESS,
         9, Seq(0x20, 12)},
        {"generic binary", Inquiry("ACME", "DISK", 6), Page({{1, 0x02, Seq(0x20, 40)}}), STATUS_SUCCESS, 5,
         Seq(0x20, 32)},
        {"generic ascii", Inquiry("ACME", "DISK", 6), Page({{2, 0x01, Seq('A', 20)}}), STATUS_SUCCESS, 7,
         Seq('A', 20)},
        {"hp open ascii", Inquiry("HP", "OPEN-V"), Page({{2, 0x00, hpAscii}}), STATUS_SUCCESS, 6, hpValue},
        {"hp open binary", Inquiry("HP", "OPEN-E"), Page({{1, 0x00, {9, 8, 7}}}), STATUS_SUCCESS, 8,
         hpBinValue},
        {"vendor specific elsewhere",
         Inquiry("ACME", "DISK"),
         Page({{2, 0x00, hpAscii}}),
         STATUS_NOT_SUPPORTED,
         0,
         {}},
        {"empty page", Inquiry("ACME", "DISK"), Page({}), STATUS_NOT_SUPPORTED, 0, {}},
    };
    zarvoWinParams.oxavConfigVcmDb = 0;
    for (const Case &c : cases) {
        OxsDevIdUnion id;
        // The 0xEE fill proves that the call itself clears the unused tail, since all 32 bytes are
        // compared below.
        std::memset(&id, 0xEE, sizeof id);
        EXPECT_EQ(ZarvoWinBuildDeviceIdentity(c.inquiry.data(), c.page.data(), &id), c.status) << c.name;
        if (c.status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(id.kind, c.kind) << c.name;
        Bytes value(32, 0);
        std::copy(c.value.begin(), c.value.end(), value.begin());
        EXPECT_EQ(Bytes(id.value, id.value + 32), value) << c.name;
    }
    // With the VCM database to be configured, it is identified as any volume.
    zarvoWinParams.oxavConfigVcmDb = 1;
    OxsDevIdUnion id{};
    Bytes vcm = KalderionInquiry(volId, true);
    // The temporary page lives until the end of the full expression, so its pointer is valid
    // during the call. It is empty because this identity comes from the INQUIRY data alone.
    EXPECT_EQ(ZarvoWinBuildDeviceIdentity(vcm.data(), Page({}).data(), &id), STATUS_SUCCESS);
    EXPECT_EQ(id.kind, 2u);
    // Restored by hand for later tests; the checks above do not abort, so this line is reached
    // even when one fails.
    zarvoWinParams.oxavConfigVcmDb = 0;
}

TEST_F(IdentityTest, DesignatorsRunningPastThePageAreRefused)
{
    Bytes page = Page({{1, 0x03, Seq(1, 16)}});
    // Byte 7 is the first designator's length. With 250 it would cover bytes 8 to 257, past both
    // the 255-byte buffer and the page length of 20.
    page[7] = 250; // longer than the bytes read
    OxsDevIdUnion id{};
    Bytes inq = Inquiry("QRT", "QRT VOLUME");
    EXPECT_EQ(ZarvoWinBuildDeviceIdentity(inq.data(), page.data(), &id), STATUS_NOT_SUPPORTED);
    Bytes generic = Inquiry("ACME", "DISK", 6);
    EXPECT_EQ(ZarvoWinBuildDeviceIdentity(generic.data(), page.data(), &id), STATUS_NOT_SUPPORTED);
}

TEST_F(IdentityTest, AddressIdentityOfNativeDiskAndLun)
{
    // Port 3 on path 1 is expected as 0x103, the path in the second byte. The last eight bytes, 7
    // or 1, keep a LUN and a native disk at the same address apart.
    SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 3, 1, 9, 4};
    for (int32_t isLun : {0, 1}) {
        OxsDevIdUnion id{};
        ZarvoWinAddressIdentity(&address, isLun, &id);
        EXPECT_EQ(id.kind, 1u);
        uint32_t port;
        uint64_t target, lun, which;
        std::memcpy(&port, id.value, 4);
        std::memcpy(&target, id.value + 8, 8);
        std::memcpy(&lun, id.value + 16, 8);
        std::memcpy(&which, id.value + 24, 8);
        EXPECT_EQ(port, 0x103u);
        EXPECT_EQ(target, 9u);
        EXPECT_EQ(lun, 4u);
        EXPECT_EQ(which, isLun ? 7u : 1u);
    }
}

TEST_F(IdentityTest, ReadsBothPagesFromTheDiskOrThroughTheAdapter)
{
    // A lookaside list keeps a freed entry for reuse, and the leak check would count it. Cycling
    // one entry first and then taking the mark again leaves that entry out of the count.
    ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside,
                                ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside));
    mark = QvkPoolMark();
    scsilun::Lun lun;
    lun.inquiry = Inquiry("QRT", "QRT VOLUME");
    lun.vpd[0x83] = Page({{1, 0x03, Seq(0x60, 16)}});
    int busy = 2; // the first two commands fail and are tried again
    // FakeDispatch calls this before completing the request with lower.status, so the status is
    // set afresh each time and an earlier failure does not carry over.
    lower.onRequest = [&](IRP *irp) {
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
        lower.status = STATUS_SUCCESS;
        if (location->MajorFunction == IRP_MJ_SCSI) {
            SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
            // Other SRB functions succeed without using up a time-out or reaching the LUN.
            if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                return;
            }
            // Returning before lun.Execute keeps the timed-out commands out of lun.cdbs.
            if (busy-- > 0) {
                srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
                lower.status = STATUS_IO_TIMEOUT;
                return;
            }
            scsilun::Answer a = lun.Execute(srb->Cdb, srb->CdbLength, static_cast<uint8_t *>(srb->DataBuffer),
                                            srb->DataTransferLength);
            srb->ScsiStatus = a.scsiStatus;
            srb->SrbStatus = a.scsiStatus ? SRB_STATUS_ERROR : SRB_STATUS_SUCCESS;
            lower.status = a.scsiStatus ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            // The adapter route arrives as a pass-through control: the header is in the system
            // buffer, and a SCSI error is reported in it while the request itself succeeds.
            auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
            scsilun::Answer a =
                lun.Execute(header->Cdb, header->CdbLength, static_cast<uint8_t *>(header->DataBuffer),
                            header->DataTransferLength);
            header->ScsiStatus = a.scsiStatus;
        }
    };
    // With no target given, the device is its own lower device, so what is sent down returns to
    // FakeDispatch.
    DEVICE_OBJECT *device = NewDevice(ZARVO_WIN_KIND_LUNFIDO, sizeof(ZarvoWinDeviceHeader));
    OxsDevIdUnion id{};
    EXPECT_EQ(ZarvoWinGetDeviceIdentity(device, &id), STATUS_SUCCESS);
    EXPECT_EQ(id.kind, 5u);
    EXPECT_EQ(id.value[0], 0x60);
    EXPECT_EQ(lun.cdbs.size(), 2u); // two selection time-outs, then both pages

    SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 0, 0, 1, 2};
    // Cleared so that the kind checked next cannot be left over from the first call.
    id = OxsDevIdUnion{};
    EXPECT_EQ(ZarvoWinGetLunIdentity(device, &address, &id), STATUS_SUCCESS);
    EXPECT_EQ(id.kind, 5u);

    // A LUN that is there but is no disk.
    lun.inquiry[0] = 0x05;
    lun.cdbs.clear();
    EXPECT_EQ(ZarvoWinGetLunIdentity(device, &address, &id), STATUS_NOT_SUPPORTED);
    // The device type in the standard INQUIRY already rules the LUN out, so page 0x83 is not
    // requested.
    EXPECT_EQ(lun.cdbs.size(), 1u);
    // The handler refers to the locals `lun` and `busy`, so it must not outlive this test.
    lower.onRequest = nullptr;
    DeleteDevice(device);
}

} // namespace
} // namespace win_identity_test
