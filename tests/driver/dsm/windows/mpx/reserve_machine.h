// What the reservation proofs on booted machines share: SCSI commands
// through an MPIO disk as an administrator's program sends them, the disk of
// an array by its INQUIRY vendor, and the persistent reservation state the
// fabric's arrays keep in state.db.
#pragma once

#include "../../../base/windows/machine_fixture.h"

#include "qv/storport/ioctl.h"

#include <sqlite3.h>
#include <string>
#include <vector>

namespace reservefix
{

// A SCSI command through a disk (buffered pass-through): the SCSI status,
// or -1 when the request failed.
inline int PassThrough(HANDLE disk, const uint8_t *cdb, uint8_t cdbLength, uint8_t *data, uint32_t length,
                       bool in)
{
    struct {
        SCSI_PASS_THROUGH Header;
        uint8_t Sense[32];
        uint8_t Data[256];
    } buffered{};
    if (length > sizeof buffered.Data)
        return -1;
    buffered.Header.Length = sizeof buffered.Header;
    buffered.Header.CdbLength = cdbLength;
    std::memcpy(buffered.Header.Cdb, cdb, cdbLength);
    buffered.Header.DataIn = length == 0 ? SCSI_IOCTL_DATA_UNSPECIFIED
                             : in        ? SCSI_IOCTL_DATA_IN
                                         : SCSI_IOCTL_DATA_OUT;
    buffered.Header.DataTransferLength = length;
    buffered.Header.TimeOutValue = 10;
    buffered.Header.DataBufferOffset = offsetof(decltype(buffered), Data);
    buffered.Header.SenseInfoOffset = offsetof(decltype(buffered), Sense);
    buffered.Header.SenseInfoLength = sizeof buffered.Sense;
    if (!in && length > 0)
        std::memcpy(buffered.Data, data, length);
    DWORD got = 0;
    if (!DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &buffered, sizeof buffered, &buffered,
                         sizeof buffered, &got, nullptr))
        return -1;
    if (in && length > 0)
        std::memcpy(data, buffered.Data, length);
    return buffered.Header.ScsiStatus;
}

inline HANDLE OpenDisk(int n)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The first disk of the bound machine whose INQUIRY vendor is `vendor` (8
// characters, padded), once there is one; INVALID_HANDLE_VALUE when none
// comes within `limit`.
inline HANDLE FindDisk(const char *vendor, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    HANDLE disk = INVALID_HANDLE_VALUE;
    eventually(
        [&] {
            for (int n = 0; n < 8 && disk == INVALID_HANDLE_VALUE; n++) {
                HANDLE h = OpenDisk(n);
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
                uint8_t data[96] = {};
                if (PassThrough(h, inquiry, 6, data, sizeof data, true) == 0 &&
                    std::memcmp(data + 8, vendor, 8) == 0)
                    disk = h;
                else
                    CloseHandle(h);
            }
            return disk != INVALID_HANDLE_VALUE;
        },
        limit);
    return disk;
}

// One registered I_T nexus of a logical unit.
struct Registration {
    uint64_t initiator = 0, target = 0, key = 0;
};

// A logical unit's persistent reservation as the array keeps it.
struct PrState {
    bool reserved = false;
    uint32_t type = 0;
    uint64_t holder = 0; // the holding initiator port
    int64_t generation = -1;
    std::vector<Registration> registrations;
};

// The reservation of the first logical unit whose state.db key begins with
// `array` + "/", and the registrations of every such unit (an empty `array`
// takes every LUN of the fabric).
inline PrState ReadPrState(const std::string &fabric, const std::string &array)
{
    PrState pr;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2((fabric + "/state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return pr;
    }
    sqlite3_busy_timeout(db, 2000);
    const std::string like = array.empty() ? "%" : array + "/%";
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT generation, reserved, type, holder_initiator FROM pr_state WHERE lun LIKE ? "
            "ORDER BY lun LIMIT 1",
            -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, like.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) {
            pr.generation = sqlite3_column_int64(s, 0);
            pr.reserved = sqlite3_column_int64(s, 1) != 0;
            pr.type = (uint32_t)sqlite3_column_int64(s, 2);
            pr.holder = (uint64_t)sqlite3_column_int64(s, 3);
        }
    }
    sqlite3_finalize(s);
    s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT initiator, target, key FROM pr_registrations WHERE lun LIKE ? "
                           "ORDER BY lun, position",
                           -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, like.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW)
            pr.registrations.push_back({(uint64_t)sqlite3_column_int64(s, 0),
                                        (uint64_t)sqlite3_column_int64(s, 1),
                                        (uint64_t)sqlite3_column_int64(s, 2)});
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return pr;
}

} // namespace reservefix
