// What fingerprinting asks of WMI and of a volume: the volume of a mount
// point, the file-system partitions of a disk, and the disk a volume lies on.
#pragma once

#include "qvwin/ntddvol.h"
#include "qvwin/wintypes.h"
#include "qvwmi/wbemcli.h"

#include <stdint.h>

#include <string>

// A WMI connection to "ROOT\CIMV2" for one thread: COM initialised
// (multithreaded) with the process's security, the locator, the connection
// and its proxy blanket, released in reverse and COM uninitialised when it
// goes. Each failing step raises a QvsvcException.
class QvsvcWmiSession
{
public:
    QvsvcWmiSession();
    ~QvsvcWmiSession();
    QvsvcWmiSession(const QvsvcWmiSession &) = delete;
    QvsvcWmiSession &operator=(const QvsvcWmiSession &) = delete;

    // A "WQL" query; the caller releases the enumerator. Raises
    // "Query <text> failed." with the error.
    QvWbemEnum *Query(const std::string &text);

private:
    void release();

    bool comInitialized_ = false;
    QvWbemLocator *locator_ = nullptr;
    QvWbemServices *services_ = nullptr;
};

// The DeviceID of every Win32_Volume named by the normalised mount point,
// one after another; raises the texts of a missing mount point or volume.
std::string QvsvcQueryVolumeDeviceId(const char *mountPoint);
// The file-system partitions of disk `n`; false above 9999 or without an
// enumerator.
bool QvsvcCountDiskPartitions(int32_t n, uint32_t *count);
// The disk of the volume's extents (-1 without extents); `several` when they
// lie on more than one disk. False, logged, when the volume cannot be
// opened or asked.
bool QvsvcGetVolumeDisk(const char *volumePath, bool *several, int32_t *disk);
// The disk of a volume's extents, as QvsvcGetVolumeDisk decides it.
void QvsvcDiskOfExtents(const VOLUME_DISK_EXTENTS *extents, bool *several, int32_t *disk);
