// Application fingerprinting: the mount points an administrator lists for
// SQL Server and Exchange under the service's AppFingerprint key are
// resolved to their volumes and disks (WMI and the volume's extents), each
// checked to be a single-partition basic disk, and the volume gets the index
// its array's process-name table gives the application type. Once at
// service start and then each time "IoTagTimer" fires, on
// AppFingerprintThread alone; every outcome is logged under "App
// Fingerprint".
//
// Failures inside a run are raised and caught per mount point: a text
// (std::string) already says what happened; a QvsvcException names a
// system call's failure with its code.
#pragma once

#include "qvwin/synchapi.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

#include <string>
#include <unordered_map>

#define QVSVC_FINGERPRINT_KEY "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv\\AppFingerprint"
// A mount point, a volume id or its narrow copy: at most this many bytes.
#define QVSVC_MOUNT_POINT_BYTES 254
// Disk numbers a check accepts: 0 to 9999 (four digits).
#define QVSVC_MAX_DISK_NUMBER 9999
// The driver's answer to commands 324 and 325 for an array without the feature.
#define QVSVC_STATUS_NO_APP_FP 0x8141u

// A failed system call: its message and code; text() is the message, " Error
// code = 0x" and the code in lower-case hexadecimal.
class QvsvcException
{
public:
    QvsvcException(std::string message, uint32_t code) : message_(std::move(message)), code_(code) {}
    std::string text() const;
    uint32_t code() const { return code_; }

private:
    std::string message_;
    uint32_t code_;
};

typedef struct AppFingerprintEntry {
    std::string mountPoint;  // as the value lists it
    std::string volumeId;    // the volume's DeviceID, cut at its last backslash
    int32_t diskNumber = -1; // once checked
    std::string diskText;    // its decimal text
    bool volumeChecked = false;
    std::string narrowVolumeId; // the DeviceID as WMI gave it
    std::string appType;        // the value's name
} AppFingerprintEntry;

// Normalised mount point -> entry, built afresh for every run.
typedef std::unordered_map<std::string, AppFingerprintEntry> AppFingerprintTable;

typedef struct QvsvcFingerprintState {
    HANDLE timer;          // "IoTagTimer", auto reset
    volatile int32_t stop; // set by the stop sequence
} QvsvcFingerprintState;

extern QvsvcFingerprintState QvsvcFingerprint;

DWORD AppFingerprintThread(LPVOID unused);
// One run: the feature check, the table, the volumes.
void QvsvcRunAppFingerprint(void);
// Command 331: true when the host's and an array's feature are both on.
bool QvsvcQueryIoTagStatus(void);
// Fills `table` from the four values; true when one held a non-empty list.
bool QvsvcReadAppFingerprint(AppFingerprintTable &table);
// One information entry per table entry.
void QvsvcFingerprintVolumes(AppFingerprintTable &table);
// Raises the reason a volume cannot be fingerprinted; else stores its disk.
void QvsvcCheckVolumeDisk(AppFingerprintEntry &entry);
// Commands 100, 324, 325 and 330 for disk `n`: true when the index was set.
bool QvsvcFingerprintDisk(int32_t n, const std::string &appType);

// The mount point as WQL text: single backslashes doubled, two appended
// when it does not end in one, lower case.
std::string QvsvcNormaliseMountPoint(const std::string &mountPoint);
// "Mount point: \"...\"" and the short form without the colon.
std::string QvsvcMountPointPrefix(const std::string &mountPoint);
std::string QvsvcMountPointShortPrefix(const std::string &mountPoint);
