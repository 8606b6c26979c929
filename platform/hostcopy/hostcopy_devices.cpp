// The copies' road to the migration driver: its clone state (106) and block
// copy (120) through "\\.\Zarvo2", a connection per call so that every copy
// thread waits on its own.
#include "hostcopy_service.h"

#include "oxav_core.h"
#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/dsm_access.h"

#include <cstring>

namespace hostcopy
{

namespace
{

// Returns 0 on success, -1 when the driver can't be opened, and otherwise the driver's status, or
// the call's own result if that status is zero. The block carries the request in and the answer
// out.
int dm(uint32_t command, void *block, uint32_t size)
{
    DsmHandle connection;
    memset(&connection, 0, sizeof connection);
    uint32_t status = 0;
    if (DsmOpen(&connection, &status) != 0)
        return -1;
    int rc = platf_OxavCoreDmIocmd(&connection, command, block, size, &status);
    // Closing reports into variables of its own, so it can't overwrite the status returned below.
    uint32_t closing = 0, closingStatus = 0;
    DsmClose(&connection, &closing, &closingStatus);
    return rc != 0 ? (status ? static_cast<int>(status) : rc) : 0;
}

} // namespace

Devices driver_devices()
{
    Devices d;
    d.cloneTarget = [](const OxsDevIdUnion &source, uint64_t key, OxsDevIdUnion &target) {
        DmCloneWritesBlock b;
        memset(&b, 0, sizeof b);
        b.source = source;
        b.key = key;
        int rc = dm(DM_IOCMD_CLONE_WRITES_STATUS, &b, sizeof b);
        if (rc != 0)
            return rc;
        // The query itself worked, but without an active clone there is no target to give; the
        // caller's target is left untouched.
        if (b.on != 1)
            return -1;
        target = b.target;
        return 0;
    };
    d.copyExtent = [](const OxsDevIdUnion &source, const OxsDevIdUnion &target, uint64_t key, uint64_t start,
                      uint64_t length, uint32_t percentage, bool thin, uint64_t &copied) {
        DmCopyExtentBlock b;
        memset(&b, 0, sizeof b);
        b.source = source;
        b.target = target;
        b.key = key;
        b.start = start;
        b.length = length;
        b.checkConflicts = 1;
        b.percentage = percentage;
        b.thinTarget = thin ? 1 : 0;
        b.boundary = -1;
        int rc = dm(DM_IOCMD_COPY_EXTENT, &b, sizeof b);
        // A failed copy counts as no bytes, whatever the block holds after the call.
        copied = rc == 0 ? b.bytesCopied : 0;
        return rc;
    };
    return d;
}

} // namespace hostcopy
