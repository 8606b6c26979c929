// The packet commands of module "oxav" (OxsPacketIocmdHandler). The packets
// describe kernel buffers: a user-mode caller's buffers have been copied in by
// OxsUserPacketIocmd, a kernel caller's are its own.
#include "iocmd.h"

#include <cstring>

#include "device_group.h"
#include "event_queue.h"
#include "kmd_records.h"
#include "platform_hooks.h"
#include "scsi_cmd.h"
#include "zarvo_log.h"

// Checks the shape of a packet list, then runs one command on it. The handler at the end bounds
// the packet count and picks a routine by command number; the routines here test type, length and
// address of a packet before they use its buffer. Group statistics are gathered in a local header
// and written back through the caller's packets, while a record's strings are passed on as
// pointers into the packets. Numbers outside the switch go to the platform hook, if one is set.
static void *PacketBuffer(const IocmdPacket *packet)
{
    return reinterpret_cast<void *>((uintptr_t)packet->address);
}

// A packet of the type whose buffer holds `length` bytes.
static int PacketIs(const IocmdPacket *packet, uint32_t type, uint64_t length)
{
    // An empty packet may have a null address, so a caller that wants no members of one kind can
    // send length 0.
    return packet->packetType == type && packet->length == length && (length == 0 || packet->address != 0);
}

// ---- 103: members and counters of a device group ---------------------------------------------

// Copies the identities of a member list into `out` as far as `room` of
// them go, and counts all members. The group's lock is held.
static int32_t CopyMembers(ZarvoLe *head, OxsDeviceIdState *(*member)(ZarvoLe *), uint8_t *out, int32_t room)
{
    int32_t total = 0;
    // The list is circular: the walk ends on coming back to the head, and a null head counts 0.
    // Counting goes on past the room, so with room 2 and 5 members two identities are written and
    // 5 is returned.
    if (ZarvoLe *le = head) {
        do {
            if (total < room)
                memcpy(out + (size_t)total * sizeof(OxsDevIdUnion), &member(le)->deviceId,
                       sizeof(OxsDevIdUnion));
            total++;
            le = le->next;
        } while (le != head);
    }
    return total;
}

static OxsStatus GroupStats(uint32_t count, IocmdPacket *packets)
{
    if (count != 3 || !PacketIs(&packets[0], IOCMD_PACKET_INOUT, sizeof(GroupStatsHeader)))
        return OXS_STATUS_INVALID_ARGUMENT;
    GroupStatsHeader header;
    // The counts tested below are those of this copy, and the caller's header stays untouched
    // until everything has been gathered.
    memcpy(&header, PacketBuffer(&packets[0]), sizeof header);
    // Negative counts go first, because the casts would turn them into huge lengths. The exact
    // length match is what lets CopyMembers trust the count as its room.
    if (header.importedCount < 0 || header.exportedCount < 0 ||
        !PacketIs(&packets[1], IOCMD_PACKET_OUTPUT, (uint64_t)header.importedCount * sizeof(OxsDevIdUnion)) ||
        !PacketIs(&packets[2], IOCMD_PACKET_OUTPUT, (uint64_t)header.exportedCount * sizeof(OxsDevIdUnion)))
        return OXS_STATUS_INVALID_ARGUMENT;

    OxsDeviceGroup *group = OxsDeviceGroupLookup(reinterpret_cast<const void *>((uintptr_t)header.group));
    if (!group)
        return OXS_STATUS_NOT_FOUND;
    auto *imported = static_cast<uint8_t *>(PacketBuffer(&packets[1]));
    auto *exported = static_cast<uint8_t *>(PacketBuffer(&packets[2]));

    ZarvoPlatformLock(&group->lock);
    // The field is the room on the way in and the full member count on the way out; a result above
    // the count sent tells the caller that its buffer was too short.
    header.importedCount =
        CopyMembers(group->importedMembers, OxsImportedMember, imported, header.importedCount);
    header.exportedCount =
        CopyMembers(group->exportedMembers, OxsExportedMember, exported, header.exportedCount);
    header.writes = (uint32_t)group->classBlocks[OXS_GROUP_BLOCK_WRITES];
    header.reads = (uint32_t)group->classBlocks[OXS_GROUP_BLOCK_READS];
    header.synchronous = (uint32_t)group->classBlocks[OXS_GROUP_BLOCK_REQUESTLESS];
    header.counter3 = (uint32_t)group->classBlocks[OXS_GROUP_BLOCK_RESERVED];
    header.other = (uint32_t)group->classBlocks[OXS_GROUP_BLOCK_OTHER];
    ZarvoPlatformUnlock(&group->lock);
    // The lock is part of the group, so it is let go before the group is.
    OxsDeviceGroupRelease(group);

    // The reserved word at 36 stays as the caller sent it.
    memcpy(PacketBuffer(&packets[0]), &header, offsetof(GroupStatsHeader, reserved));
    return OXS_STATUS_SUCCESS;
}

// ---- 180: a KMD record -------------------------------------------------------------------------

// A string packet: its last byte is its only NUL.
static int IsStringPacket(const IocmdPacket *packet)
{
    // Length 0 must be refused here, since length - 1 below would wrap. A lone NUL passes as the
    // empty string.
    if (packet->packetType != IOCMD_PACKET_INPUT || packet->length == 0 || packet->address == 0)
        return 0;
    auto *bytes = static_cast<const char *>(PacketBuffer(packet));
    return bytes[packet->length - 1] == '\0' && memchr(bytes, '\0', packet->length - 1) == nullptr;
}

static OxsStatus KmdAddRecord(uint32_t count, IocmdPacket *packets)
{
    if (count < 2 || !PacketIs(&packets[1], IOCMD_PACKET_INPUT, sizeof(uint32_t)))
        return OXS_STATUS_INVALID_ARGUMENT;
    int32_t fields;
    memcpy(&fields, PacketBuffer(&packets[1]), sizeof fields);
    // Three fields need 8 packets: the leading string, the field count and three pairs.
    if (fields <= 0 || (uint64_t)count != 2 * (uint64_t)fields + 2)
        return OXS_STATUS_INVALID_ARGUMENT;
    // All strings are checked before the first is logged or passed on, because their readers run
    // to the NUL.
    for (uint32_t i = 0; i < count; i++)
        if (i != 1 && !IsStringPacket(&packets[i]))
            return OXS_STATUS_INVALID_ARGUMENT;

    OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr, "nPackets %d nFields %d\n",
                 (int)count, (int)fields);
    for (uint32_t i = 0; i < count; i++)
        if (i != 1)
            OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr, "%s\n",
                         static_cast<const char *>(PacketBuffer(&packets[i])));

    // count is at most 32, so n is at most 15 pairs.
    KmdField pairs[IOCMD_PACKET_MAX / 2];
    // Pair 0 lies in packets 2 and 3, pair 1 in packets 4 and 5.
    for (int32_t n = 0; n < fields; n++) {
        pairs[n].name = static_cast<const char *>(PacketBuffer(&packets[2 + 2 * n]));
        pairs[n].value = static_cast<const char *>(PacketBuffer(&packets[3 + 2 * n]));
    }
    // The list and its pairs are on this stack and the strings stay in the packet buffers, so none
    // of these pointers may be kept after the call.
    KmdFieldList list = {(uint32_t)fields, pairs};
    ZxKmdAddRecord(static_cast<const char *>(PacketBuffer(&packets[0])), &list);
    return OXS_STATUS_SUCCESS;
}

// ---- the table -------------------------------------------------------------------------------------

OxsStatus OxsPacketIocmdHandler(uint32_t command, uint32_t count, IocmdPacket *packets)
{
    OxavLogEvent(ZX_LOG_DEBUG, OXAV_BASE_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr, "OxsPacketIocmdHandler\n");
    // The routines rely on this range: packet 0 exists, and the fixed pair array is large enough.
    if (!packets || count == 0 || count > IOCMD_PACKET_MAX)
        return OXS_STATUS_INVALID_ARGUMENT;
    switch (command) {
    case OXS_PKT_GET_GROUP_STATS:
        return GroupStats(count, packets);
    case OXS_PKT_KMD_ADD_RECORD:
        return KmdAddRecord(count, packets);
    case OXS_PKT_SCSI_CMD:
        return ZxIocmdScsiCmd(count, packets);
    case OXS_PKT_WAIT_FOR_SPECIFIC_EVENT:
        return ZxIocmdWaitForSpecificEvent(count, packets);
    case OXS_PKT_NOTIFY_EVENT:
        return ZxIocmdNotifyEvent(count, packets);
    default:
        if (!zarvoPlatformHooks.platformPacketIocmd)
            return OXS_STATUS_UNKNOWN_COMMAND;
        return zarvoPlatformHooks.platformPacketIocmd(OXAV_BASE_MODULE, command, count, packets);
    }
}
