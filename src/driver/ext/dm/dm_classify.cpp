// What a request is to DM: its I/O class (direction bits and kind), whether
// it follows a redirection to the target, and the byte range it touches.
// Computed once per pirp and kept in DM's pirp area, so that every leg of a
// cloned write and every completion judges the request the same way.
#include <cstring>

#include "dm.h"
#include "pirp.h"

namespace
{

// The class is the first byte's (with the service action of the second):
// both are in every request's 16-byte CDB room, whatever its length says.
const uint32_t kCdbRoom = 16;

// Folds the bytes most significant first, as CDB fields are laid out: 00 00 12 34 gives 0x1234.
// The result holds four bytes at most, so wider fields are joined from two calls.
uint32_t Be(const uint8_t *at, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; i++)
        value = value << 8 | at[i];
    return value;
}

bool In(uint8_t op, const uint8_t *codes, size_t count)
{
    return memchr(codes, op, count) != nullptr;
}

// The CDB of a pass-through request's buffer (64- or 32-bit header), or null
// when the buffer cannot hold one.
const uint8_t *PassThroughCdb(IRP *irp, IO_STACK_LOCATION *location, uint8_t *cdbLength)
{
    const auto *buffer = static_cast<const uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    uint32_t in = location->Parameters.DeviceIoControl.InputBufferLength;
    // The buffer must hold the smaller header before its length field may be read; the larger
    // 64-bit header is checked once the layout is known.
    if (buffer == nullptr || in < sizeof(SCSI_PASS_THROUGH32))
        return nullptr;
    // The header's own length tells the 32-bit layout from the 64-bit one.
    USHORT headerLength = 0;
    memcpy(&headerLength, buffer, sizeof headerLength);
    // Any other header length is taken as the 64-bit layout, which then has to fit the input
    // length.
    bool narrow =
        headerLength == sizeof(SCSI_PASS_THROUGH32) || headerLength == sizeof(SCSI_PASS_THROUGH_DIRECT32);
    if (!narrow && in < sizeof(SCSI_PASS_THROUGH))
        return nullptr;
    *cdbLength = buffer[offsetof(SCSI_PASS_THROUGH, CdbLength)];
    // The CDB length sits at the same place in both layouts, but the CDB follows a pointer-sized
    // field, so its offset differs. The result points into the request's buffer and lives as long
    // as that does.
    return buffer + (narrow ? offsetof(SCSI_PASS_THROUGH32, Cdb) : offsetof(SCSI_PASS_THROUGH, Cdb));
}

IO_STACK_LOCATION *Location(IRP *irp)
{
    // Stack locations count from 1 to StackCount; outside that range the current location would
    // lie beyond the request's stack.
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    return IoGetCurrentIrpStackLocation(irp);
}

} // namespace

// The low two bits of the class are the direction DmDispatch tests: 1 reads, 2 writes, 3 both. The
// second value tells whether the command follows a redirection. The opcode tables share no code,
// so their order does not matter.
DmCdbClass DmClassifyCdb(const uint8_t *cdb, uint32_t length)
{
    if (cdb == nullptr || length == 0)
        return {0x200, 1};
    static const uint8_t control[] = {0x04, 0x15, 0x16, 0x17, 0x3B, 0x55};
    static const uint8_t identity[] = {0x12, 0x1A, 0x25, 0x3C, 0x5A, 0x5E, 0xA0, 0xA3};
    static const uint8_t reads[] = {0x08, 0x28, 0x3E, 0x52, 0x88, 0xA8};
    static const uint8_t verifies[] = {0x13, 0x2F, 0x35, 0x8F, 0xAF};
    static const uint8_t writes[] = {0x0A, 0x2A, 0x2E, 0x3F, 0x41, 0x5F, 0x8A, 0x8E, 0x93, 0xAA, 0xAE};
    uint8_t op = cdb[0];
    // The service action is the low five bits of the second byte; a one-byte CDB counts as action
    // 0.
    uint8_t action = length > 1 ? (uint8_t)(cdb[1] & 0x1F) : 0;
    if (In(op, control, sizeof control))
        return {0xA00, 0};
    if (In(op, identity, sizeof identity))
        return {0x600, 0};
    if (op == 0x9E)
        return action == 0x10   ? DmCdbClass{0x201, 1}
               : action == 0x11 ? DmCdbClass{0x200, 1}
                                : DmCdbClass{0x600, 0};
    if (op == 0xEE || op == 0xEF)
        return {0xE00, 0};
    if (In(op, reads, sizeof reads))
        return {0x201, 1};
    if (In(op, verifies, sizeof verifies))
        return {0xA00, 1};
    // Bit 2 of the second byte takes the write bit away: 0x201 is judged as a read only, while
    // 0x203 passes both the read and the write checks and is cloned.
    if (op == 0x50 || op == 0x53)
        return {length > 1 && (cdb[1] & 0x04) ? 0x201u : 0x203u, 1};
    if (op == 0x51 || op == 0x8B)
        return {0x203, 1};
    if (op == 0x83)
        return {action == 0x10 ? 0x201u : action == 0x11 ? 0x202u : 0x200u, 1};
    if (In(op, writes, sizeof writes))
        return {0x202, 1};
    if (op == 0x9F)
        return {action == 0x11 ? 0x202u : 0x200u, 1};
    // An opcode in no table, 0x42 among them, has no direction, so the access mask and cloning
    // pass it by, but it still follows a redirection.
    return {0x200, 1};
}

// Returns 1 with the byte range, or 0 with both outputs untouched, so hasRange must be tested
// before they are read. The layout comes from the CDB length. A 10-byte CDB with address 16 and
// count 8 on 512-byte blocks gives offset 8192 and 4096 bytes.
int32_t DmCdbRange(const uint8_t *cdb, uint32_t length, uint32_t blockSize, uint64_t *offset, uint64_t *bytes)
{
    // 0x5F is classed as a write but carries no block address; without a range it is neither held
    // by the copy window nor split.
    if (cdb == nullptr || cdb[0] == 0x5F)
        return 0;
    uint64_t lba, count;
    switch (length) {
    case 6:
        // The 6-byte form has a 21-bit address: five bits of byte 1 above two whole bytes.
        lba = (uint64_t)(cdb[1] & 0x1F) << 16 | Be(cdb + 2, 2);
        count = cdb[4];
        // In 6-byte reads and writes a count of 0 stands for 256 blocks; in the longer forms it
        // stays 0.
        if (count == 0 && (cdb[0] == 0x08 || cdb[0] == 0x0A))
            count = 256;
        break;
    case 10:
        lba = Be(cdb + 2, 4);
        count = Be(cdb + 7, 2);
        break;
    case 12:
        lba = Be(cdb + 2, 4);
        count = Be(cdb + 6, 4);
        break;
    case 16:
        lba = (uint64_t)Be(cdb + 2, 4) << 32 | Be(cdb + 6, 4);
        count = Be(cdb + 10, 4);
        break;
    default:
        return 0;
    }
    *offset = lba * blockSize;
    *bytes = count * blockSize;
    return 1;
}

// Yields a pointer into the request, not a copy, and sets cdbLength only when the result is not
// null. It also accepts the two MPIO path codes, which DmClassify leaves at class 0x100.
const uint8_t *DmRequestCdb(IRP *irp, uint8_t *cdbLength)
{
    IO_STACK_LOCATION *location = Location(irp);
    if (location == nullptr)
        return nullptr;
    if (location->MajorFunction == IRP_MJ_SCSI) {
        SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
            return nullptr;
        *cdbLength = srb->CdbLength;
        return srb->Cdb;
    }
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        uint32_t code = location->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT ||
            code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT)
            return PassThroughCdb(irp, location, cdbLength);
    }
    return nullptr;
}

void DmClassify(DmPirpArea *area, IRP *irp, uint32_t blockSize)
{
    // Defaults come first because many paths below return early: no direction, follows a
    // redirection, no range.
    area->ioClass = 0;
    area->follows = 1;
    area->hasRange = 0;
    area->classified = 1;
    IO_STACK_LOCATION *location = Location(irp);
    if (location == nullptr)
        return;
    uint8_t cdbLength = 0;
    const uint8_t *cdb = nullptr;
    switch (location->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        area->ioClass = location->MajorFunction == IRP_MJ_READ ? 1 : 2;
        // The Read and Write parameters share one layout, so the Read member serves both.
        area->offset = (uint64_t)location->Parameters.Read.ByteOffset.QuadPart;
        area->length = location->Parameters.Read.Length;
        area->hasRange = 1;
        return;
    case IRP_MJ_DEVICE_CONTROL: {
        uint32_t code = location->Parameters.DeviceIoControl.IoControlCode;
        // These codes stay on the source during a redirection unless DmDispatch's own overrides
        // send them on; 0x500 has no direction bits.
        if (code == 0x41018 || code == 0x70000 || code == 0x2D1400) {
            area->ioClass = 0x500;
            area->follows = 0;
            return;
        }
        area->ioClass = 0x100;
        if ((code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) &&
            (cdb = PassThroughCdb(irp, location, &cdbLength)) != nullptr) {
            DmCdbClass c = DmClassifyCdb(cdb, kCdbRoom);
            // Adding 0x100 marks the pass-through and keeps the direction: 0x202 becomes 0x302,
            // still a write.
            area->ioClass = c.ioClass + 0x100;
            area->follows = c.follows;
            // The range needs the real CDB length, since that selects the layout; the class above
            // reads from the fixed room instead.
            area->hasRange = DmCdbRange(cdb, cdbLength, blockSize, &area->offset, &area->length);
        }
        return;
    }
    case IRP_MJ_SCSI: {
        SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        if (srb == nullptr)
            return;
        // Other SRB functions carry no CDB to judge, so they get a class without direction and
        // keep the default of following.
        if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
            uint8_t f = srb->Function;
            area->ioClass =
                f == SRB_FUNCTION_RELEASE_QUEUE || f == SRB_FUNCTION_SHUTDOWN || f == SRB_FUNCTION_FLUSH
                    ? 0x900
                    : 0x100;
            return;
        }
        DmCdbClass c = DmClassifyCdb(srb->Cdb, kCdbRoom);
        area->ioClass = c.ioClass;
        area->follows = c.follows;
        area->hasRange = DmCdbRange(srb->Cdb, srb->CdbLength, blockSize, &area->offset, &area->length);
        return;
    }
    case IRP_MJ_SYSTEM_CONTROL:
        area->ioClass = 0x100;
        // These requests stay with the source while it is redirected, subject to DmDispatch's
        // overrides.
        area->follows = 0;
        return;
    default:
        return;
    }
}
