// Small platform services of the base driver.
#include "platform_services.h"

#include <cstdio>
#include <cstring>

#include "nt/kernel.h"

#include "dispatch.h"
#include "kald_id.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "scsi_status.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// Supplies the clock, requester copies, thread identity, a standard INQUIRY and the decoding of
// array identifiers from inquiry data. OxsInquiry builds a command, sends it through the device's
// column and leaves the answer in the caller's buffer, which the port and volume id functions can
// then read. The copy, inquiry and identifier functions return 0 for success, while the id
// formatters return a character count. No state is kept here between calls.
uint64_t OxsPlatformGetTime(void)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Minus the nanoseconds from 1601 to 1970, modulo 2^64.
    return (uint64_t)now.QuadPart * 100u + 0x5E6684F4B3960000ull;
}

int32_t OxsPlatformCopyIn(const void *userSource, void *kernelDestination, int32_t length)
{
    if (length < 0)
        return 1;
    if (length == 0)
        return 0;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    // Only a user-mode address is probed, and it must be 4-byte aligned. A kernel-mode caller's
    // pointer goes straight to the copy.
    if (mode == UserMode && !NT_SUCCESS(ProbeForRead(userSource, (SIZE_T)length, 4)))
        return 1;
    return NT_SUCCESS(MmCopyFromRequestor(mode, kernelDestination, userSource, (SIZE_T)length)) ? 0 : 1;
}

int32_t OxsPlatformCopyOut(const void *kernelSource, void *userDestination, int32_t length)
{
    if (length < 0)
        return 1;
    if (length == 0)
        return 0;
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    // The same rule as for copying in, but the range must be writable.
    if (mode == UserMode && !NT_SUCCESS(ProbeForWrite(userDestination, (SIZE_T)length, 4)))
        return 1;
    return NT_SUCCESS(MmCopyToRequestor(mode, userDestination, kernelSource, (SIZE_T)length)) ? 0 : 1;
}

int64_t OxsGetThreadId(void)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        return -1;
    return (int64_t)(intptr_t)KeGetCurrentThread();
}

int32_t OxsInquiry(ZarvoDev *device, unsigned char *inquiry, ZarvoSCSIStatus_t *result)
{
    if (device == nullptr || inquiry == nullptr)
        return 1;
    auto *cdb = static_cast<ZarvoSCSICdb_t *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSCSICdb_t), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    auto *status = static_cast<ZarvoSCSIStatus_t *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSCSIStatus_t), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    cdb->arCommandBytes[0] = 0x12;
    // Byte 4 is the one-byte allocation length of the 6-byte INQUIRY, so 255 is the most it can
    // ask for. The caller's buffer must hold that many bytes.
    cdb->arCommandBytes[4] = OXS_INQUIRY_BYTES;
    cdb->nCommandBytes = 6;
    cdb->pExtendedData = (uint64_t)(uintptr_t)inquiry;
    cdb->nExtendedDataBytes = OXS_INQUIRY_BYTES;
    cdb->flags = ZARVO_CDB_DATA_IN;

    int32_t outcome = 1;
    Pirp *pirp = ZarvoCreateSCSIPirp(device, cdb);
    if (pirp != nullptr) {
        if (zarvoPlatformHooks.savePirp)
            zarvoPlatformHooks.savePirp(pirp);
        ZarvoDispatchX(device, pirp, 0);
        // The outcome is read from the pirp, so this must come before the pirp is destroyed.
        ZarvoGetSCSIStatus(pirp, status);
        if (result != nullptr)
            memcpy(result, status, sizeof *status);
        uint32_t additional = inquiry[4];
        int32_t succeeded = ZarvoPirpSucceeded(pirp);
        // The additional length counts the bytes after byte 4. With inquiry[4] = 123 the full
        // answer is 128 bytes, and 127 is accepted as well; any other count gives 1 even though
        // the command succeeded.
        if (succeeded && (status->nBytesXfered == additional + 5 || status->nBytesXfered == additional + 4)) {
            outcome = 0;
        } else if (succeeded && (ZarvoLogMask & ZARVO_LOG_SCSI)) {
            // The inquiry fields are padded and not terminated, so each array has one extra zero
            // byte for the log's %s.
            char vendor[9] = {};
            char product[17] = {};
            memcpy(vendor, inquiry + 8, 8);
            memcpy(product, inquiry + 16, 16);
            // clang-format off
            ZarvoLogMessage(ZX_LOG_INFO,
                            "Inquiry Pirp succeeded (vid %s : pid %s), but mismatch between nBytesXfered (0x%X) and addlen (0x%X)",
                            vendor, product, status->nBytesXfered, additional + 5);
            // clang-format on
        }
        ZarvoDestroySCSIPirp(pirp);
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(cdb);
    return outcome;
}

// A hexadecimal character; anything above 'F' is read as a lower-case letter.
static uint64_t KaldHexValue(unsigned char c)
{
    // The mask keeps the result within one nibble whatever the character. 'b' gives 0x62 - 0x61 +
    // 10 = 11, and a space gives -16, masked to 0.
    if (c <= '9')
        return (uint64_t)(c - '0') & 0xF;
    if (c <= 'F')
        return (uint64_t)(c - 'A' + 10) & 0xF;
    return (uint64_t)(c - 'a' + 10) & 0xF;
}

int32_t OxavGetKaldPortId(const unsigned char *inquiry, uint64_t *portId)
{
    if (inquiry == nullptr || portId == nullptr)
        return 1;
    // An additional length of 123 means 128 bytes of data, so byte 127, the highest one read
    // below, is present. The low five bits of byte 0 are the device type, 0 for a disk.
    if (inquiry[4] < 123 || (inquiry[0] & 0x1F) != 0 || memcmp(inquiry + 8, "OXA     ", 8) != 0 ||
        memcmp(inquiry + 16, "KALDERION", 9) != 0)
        return 1;
    // The id is built from the top down: byte 76, bytes 124 to 127, two hexadecimal characters
    // from bytes 36 and 37, byte 122 and then byte 123. The shifts add up to 60 bits. For example,
    // 0x12 in byte 122 and 0x03 in byte 123 end the id in 0x123.
    uint64_t id = inquiry[76];
    for (int byte = 124; byte <= 127; byte++)
        id = (id << 8) + inquiry[byte];
    id = (id << 4) + KaldHexValue(inquiry[36]);
    id = (id << 4) + KaldHexValue(inquiry[37]);
    id = (id << 8) + inquiry[122];
    id = (id << 4) + inquiry[123];
    *portId = id;
    return 0;
}

int32_t OxavGetKaldVolId(const unsigned char *inquiry, uint64_t *volId)
{
    // Turns the callee's nonzero for success into this interface's 0 for success.
    return ZarvoGetKaldVolId(inquiry, volId) ? 0 : 1;
}

static int32_t DecimalId(uint64_t id, char *buffer, uint64_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // The id is printed as signed, so one with its top bit set comes out negative.
    int written = snprintf(buffer, (size_t)size, "%lld", (long long)id);
    if (written < 0)
        return 0;
    // snprintf reports the length the full text would have. With id 12345 and size 4 the buffer
    // holds "123" and the result is 3, not 5.
    return (uint64_t)written < size ? written : (int32_t)(size - 1);
}

int32_t OxavGetLunIdStr(uint64_t id, char *buffer, void *reserved, uint64_t size)
{
    (void)reserved;
    return DecimalId(id, buffer, size);
}

int32_t OxavGetTgtIdStr(uint64_t id, char *buffer, void *reserved, uint64_t size)
{
    (void)reserved;
    return DecimalId(id, buffer, size);
}
