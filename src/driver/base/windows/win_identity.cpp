// Device identities of disks from their address or their INQUIRY data.
#include "win_identity.h"

#include <cstring>

#include "kald_id.h"
#include "scsi_cmd.h"
#include "win_driver.h"
#include "win_scsi_build.h"

namespace
{

// Counts attempts, not retries: a command goes out at most four times, back to back, and the
// status of the last attempt is what the caller sees.
constexpr uint32_t kInquiryTries = 4;
constexpr uint8_t kCodeSetBinary = 1;
constexpr uint8_t kCodeSetAscii = 2;
constexpr uint8_t kTypeVendor = 0;
constexpr uint8_t kTypeNaa = 3;
// Upper bound of the descriptor walk. Each step advances by at least the 4-byte descriptor header,
// so a page of 255 bytes runs out after at most 62 descriptors.
constexpr uint32_t kMaxDesignators = 255;

// One designation descriptor of page 0x83.
struct Designator {
    uint8_t codeSet;
    uint8_t association;
    uint8_t type;
    uint8_t length;
    // Points into the caller's page buffer and is not a copy, so it must not outlive that buffer.
    const uint8_t *bytes;
};

// Prefix match without the terminator. Padding blanks in text count, so "OXA     " needs the whole
// 8-byte field, while "OPEN-" accepts whatever follows it.
bool Is(const uint8_t *inquiry, uint32_t at, const char *text)
{
    return std::memcmp(inquiry + at, text, std::strlen(text)) == 0;
}

// The end of the page's descriptors within the 255 bytes read.
uint32_t PageEnd(const uint8_t *page)
{
    // The big-endian length in bytes 2 and 3 leaves out the 4-byte page header. A length of 0x0120
    // gives 4 + 288 = 292, which is cut to 255.
    uint32_t end = 4 + ((static_cast<uint32_t>(page[2]) << 8) | page[3]);
    return end > ZARVO_WIN_INQUIRY_BYTES ? ZARVO_WIN_INQUIRY_BYTES : end;
}

// The descriptor at `offset`, when all of it lies in the page.
bool DesignatorAt(const uint8_t *page, uint32_t offset, Designator *d)
{
    uint32_t end = PageEnd(page);
    // The header must fit before its length byte is read. An all-zero page ends at 4, so even the
    // first descriptor at offset 4 is refused.
    if (offset + 4 > end)
        return false;
    const uint8_t *p = page + offset;
    d->codeSet = p[0] & 0x0F;
    d->association = (p[1] >> 4) & 0x3;
    d->type = p[1] & 0x0F;
    d->length = p[3];
    d->bytes = p + 4;
    // The fields are filled in even when the payload overruns the page, so callers may use them
    // only on true. A 16-byte designator at offset 4 needs a page end of at least 24.
    return offset + 4 + d->length <= end;
}

bool IsNaa16(const Designator &d)
{
    return d.codeSet == kCodeSetBinary && d.type == kTypeNaa && d.length == 16;
}

bool VcmDbRefused(const uint8_t *inquiry)
{
    return zarvoWinParams.oxavConfigVcmDb == 0 && ZarvoIsKaldVcmDbDevice(inquiry);
}

// Writes 2 * n characters, high nibble first and without a terminator: 0x6A becomes "6A".
void PutHex(uint8_t *out, const uint8_t *bytes, uint32_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = static_cast<uint8_t>(digits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<uint8_t>(digits[bytes[i] & 0xF]);
    }
}

} // namespace

// Layout of value: port word at 0, target at 8, LUN at 16, discriminator at 24. Bytes 4 to 7 stay
// zero, so equal addresses give equal bytes. PathId 1 with PortNumber 2 gives the port word
// 0x0102.
void ZarvoWinAddressIdentity(const SCSI_ADDRESS *address, int32_t isLun, OxsDevIdUnion *out)
{
    out->kind = ZARVO_WIN_ID_KIND_ADDRESS;
    out->reserved2 = 0;
    std::memset(out->value, 0, sizeof out->value);
    uint32_t port = (static_cast<uint32_t>(address->PathId) << 8) | address->PortNumber;
    uint64_t target = address->TargetId;
    uint64_t lun = address->Lun;
    // Keeps the identity of a LUN distinct from the other one built from the same address.
    uint64_t which = isLun ? 7 : 1;
    std::memcpy(out->value, &port, 4);
    std::memcpy(out->value + 8, &target, 8);
    std::memcpy(out->value + 16, &lun, 8);
    std::memcpy(out->value + 24, &which, 8);
}

// The order of the cases matters: vendor formats come before the general page 0x83 case. On
// STATUS_NOT_SUPPORTED the kind is 0 and the value all zero, because both are written only once a
// case is sure to succeed.
NTSTATUS ZarvoWinBuildDeviceIdentity(const uint8_t *inquiry, const uint8_t *page83, OxsDevIdUnion *out)
{
    if (inquiry == nullptr || page83 == nullptr || out == nullptr)
        return STATUS_INVALID_PARAMETER;
    out->kind = 0;
    out->reserved2 = 0;
    std::memset(out->value, 0, sizeof out->value);
    const uint8_t version = inquiry[2];
    Designator first{};
    const bool haveFirst = DesignatorAt(page83, 4, &first);

    uint64_t volId = 0;
    // When no volume id can be extracted, or the version is above 5, the device is not refused
    // here but falls through to the later cases.
    if (Is(inquiry, 8, "OXA     ") && Is(inquiry, 16, "KALDERION") && version <= 5 &&
        ZarvoGetKaldVolId(inquiry, &volId)) {
        if (VcmDbRefused(inquiry))
            return STATUS_NOT_SUPPORTED;
        out->kind = ZARVO_WIN_ID_KIND_KALDERION;
        std::memcpy(out->value, &volId, sizeof volId);
        return STATUS_SUCCESS;
    }
    // An additional length above 90 means at least 96 bytes of INQUIRY data, and a zero byte 0 is
    // a connected direct-access disk. Once this case matches, an unsuitable first descriptor ends
    // the search instead of trying the general case.
    if (inquiry[4] > 90 && inquiry[0] == 0 && (Is(inquiry, 8, "QRT     ") || Is(inquiry, 8, "FSC VG52")) &&
        !Is(inquiry, 16, "LUNZ    ")) {
        if (!haveFirst || !IsNaa16(first))
            return STATUS_NOT_SUPPORTED;
        out->kind = ZARVO_WIN_ID_KIND_NAA_BINARY;
        std::memcpy(out->value, first.bytes, 16);
        return STATUS_SUCCESS;
    }
    if (inquiry[4] > 90 && inquiry[0] == 0 && Is(inquiry, 8, "OXA     ") &&
        (Is(inquiry, 16, "Malvine ") || Is(inquiry, 16, "LUNZ    "))) {
        if (!haveFirst || !IsNaa16(first))
            return STATUS_NOT_SUPPORTED;
        out->kind = ZARVO_WIN_ID_KIND_NAA_TEXT;
        // The 16 binary bytes become 32 characters of value.
        PutHex(out->value, first.bytes, 16);
        return STATUS_SUCCESS;
    }
    if (Is(inquiry, 8, "BRASTOVN") &&
        (Is(inquiry, 16, "Brastovine Vol") || Is(inquiry, 16, "Brastovine Alu"))) {
        uint32_t offset = 4;
        for (uint32_t n = 0; n < kMaxDesignators; n++) {
            Designator d{};
            if (!DesignatorAt(page83, offset, &d))
                break;
            // Association 0 ties the designator to the logical unit, so those of a port or target
            // are passed over. The first NAA match decides: with a length other than 16 the disk
            // is refused, whatever follows.
            if (d.association == 0 && d.codeSet == kCodeSetBinary && d.type == kTypeNaa) {
                if (d.length != 16)
                    return STATUS_NOT_SUPPORTED;
                out->kind = ZARVO_WIN_ID_KIND_BRASTOVINE;
                std::memcpy(out->value, d.bytes, 16);
                return STATUS_SUCCESS;
            }
            // Steps over header and payload: a designator of length 8 at offset 4 leads to offset
            // 16.
            offset += 4 + d.length;
        }
        return STATUS_NOT_SUPPORTED;
    }
    const bool pageHasLength = page83[2] != 0 || page83[3] != 0;
    if (pageHasLength && haveFirst && (first.codeSet == kCodeSetBinary || first.codeSet == kCodeSetAscii) &&
        first.type >= 1 && first.type <= 3) {
        // A longer designator is cut to the size of value; a shorter one leaves the zeros set
        // above behind it.
        uint32_t n = first.length > sizeof out->value ? sizeof out->value : first.length;
        if (first.codeSet == kCodeSetBinary) {
            if (version < 6) {
                out->kind = ZARVO_WIN_ID_KIND_BINARY_OLD;
            } else {
                // Checked again because the volume id case above takes only versions up to 5.
                if (VcmDbRefused(inquiry))
                    return STATUS_NOT_SUPPORTED;
                out->kind = ZARVO_WIN_ID_KIND_NAA_BINARY;
            }
        } else {
            out->kind = ZARVO_WIN_ID_KIND_NAA_TEXT;
        }
        std::memcpy(out->value, first.bytes, n);
        return STATUS_SUCCESS;
    }
    // Vendor-specific designators (type 0) are accepted for these products only; the case above
    // starts at type 1.
    if (haveFirst && first.type == kTypeVendor &&
        (first.codeSet == kCodeSetBinary || first.codeSet == kCodeSetAscii) && Is(inquiry, 8, "HP      ") &&
        Is(inquiry, 16, "OPEN-")) {
        const uint32_t mark = 0x6E300000u;
        std::memcpy(out->value, &mark, 4);
        // The mark takes the first 4 bytes of value, so that much less room is left for the
        // designator.
        uint32_t n = first.length > sizeof out->value - 4 ? sizeof out->value - 4 : first.length;
        std::memcpy(out->value + 4, first.bytes, n);
        out->kind = first.codeSet == kCodeSetBinary ? ZARVO_WIN_ID_KIND_HP_BINARY : ZARVO_WIN_ID_KIND_ASCII;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// Reading the INQUIRY data

static NTSTATUS InquiryByCdb(DEVICE_OBJECT *device, int32_t evpd, uint8_t *buffer)
{
    ZarvoSCSICdb_t cdb;
    std::memset(&cdb, 0, sizeof cdb);
    cdb.arCommandBytes[0] = ZARVO_SCSI_OP_INQUIRY;
    if (evpd) {
        cdb.arCommandBytes[1] = 1;
        cdb.arCommandBytes[2] = 0x83;
    }
    // Allocation length of the 6-byte command, equal to the 255-byte buffer.
    cdb.arCommandBytes[4] = 0xFF;
    cdb.nCommandBytes = 6;
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(buffer);
    cdb.nExtendedDataBytes = ZARVO_WIN_INQUIRY_BYTES;
    cdb.flags = ZARVO_CDB_DATA_IN | ZARVO_CDB_USE_TIMEOUT;
    cdb.timeout = 30;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t i = 0; i < kInquiryTries; i++) {
        // Cleared before each attempt so that nothing of a failed one remains and the bytes a
        // short reply leaves out read as zero.
        std::memset(buffer, 0, ZARVO_WIN_INQUIRY_BYTES);
        status = ZarvoSendCdb(device, &cdb);
        if (NT_SUCCESS(status))
            break;
    }
    return status;
}

static NTSTATUS InquiryByAddress(DEVICE_OBJECT *adapter, const SCSI_ADDRESS *address, int32_t evpd,
                                 uint8_t *buffer)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t i = 0; i < kInquiryTries; i++) {
        std::memset(buffer, 0, ZARVO_WIN_INQUIRY_BYTES);
        status = ZarvoInquiryPassThru(adapter, reinterpret_cast<const uint8_t *>(address), evpd, 0x83, buffer,
                                      ZARVO_WIN_INQUIRY_BYTES);
        if (NT_SUCCESS(status))
            break;
    }
    return status;
}

NTSTATUS ZarvoWinGetDeviceIdentity(DEVICE_OBJECT *device, OxsDevIdUnion *out)
{
    if (device == nullptr || out == nullptr)
        return STATUS_INVALID_PARAMETER;
    // One block holds both replies, the page in its second half, so a single free releases them.
    // The allocation waits until it succeeds, hence no null check.
    auto *inquiry = static_cast<uint8_t *>(ZarvoWinAllocateWait(2 * ZARVO_WIN_INQUIRY_BYTES, 0));
    uint8_t *page = inquiry + ZARVO_WIN_INQUIRY_BYTES;
    NTSTATUS status = InquiryByCdb(device, 0, inquiry);
    if (NT_SUCCESS(status))
        status = InquiryByCdb(device, 1, page);
    // When either INQUIRY fails, out is left untouched.
    if (NT_SUCCESS(status))
        status = ZarvoWinBuildDeviceIdentity(inquiry, page, out);
    ZarvoWinFree(inquiry);
    return status;
}

NTSTATUS ZarvoWinGetLunIdentity(DEVICE_OBJECT *adapter, const SCSI_ADDRESS *address, OxsDevIdUnion *out)
{
    if (adapter == nullptr || address == nullptr || out == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto *inquiry = static_cast<uint8_t *>(ZarvoWinAllocateWait(2 * ZARVO_WIN_INQUIRY_BYTES, 0));
    uint8_t *page = inquiry + ZARVO_WIN_INQUIRY_BYTES;
    NTSTATUS status = InquiryByAddress(adapter, address, 0, inquiry);
    if (NT_SUCCESS(status)) {
        // Byte 0 holds the qualifier in its top 3 bits and the device type in the low 5. 0x05 is
        // qualifier 0 with type 5 and is refused; 0x20 is qualifier 1 with type 0 and goes on.
        // Qualifiers above 1 are not judged by their type here.
        uint8_t qualifier = inquiry[0] >> 5;
        if (qualifier <= 1 && (inquiry[0] & 0x1F) != 0)
            status = STATUS_NOT_SUPPORTED; // there, but not a direct-access disk
    }
    if (NT_SUCCESS(status))
        status = InquiryByAddress(adapter, address, 1, page);
    if (NT_SUCCESS(status))
        status = ZarvoWinBuildDeviceIdentity(inquiry, page, out);
    ZarvoWinFree(inquiry);
    return status;
}
