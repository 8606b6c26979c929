// What fingerprinting asks of WMI and of a volume (see qvsvc_volume_query.h).
#include "qvsvc_volume_query.h"

#include "qvsvc_fingerprint.h"
#include "qvsvc_log.h"

#include "qvcom/objbase.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/ioapiset.h"
#include "qvwin/winerror.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

// Asks WMI and the volume driver which volume, partitions and disk belong together. A session sets
// up COM, its security, the locator, the connection and the proxy blanket in that order, and the
// two WMI lookups each open their own session for one query. Failed session steps and queries are
// thrown. The disk lookup uses no WMI: it opens the volume, asks for its extents with a growing
// buffer and reduces them to one disk number and a flag.
QvsvcWmiSession::QvsvcWmiSession()
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        throw QvsvcException("Could not initialize COM library. ", static_cast<uint32_t>(hr));
    // Set only after COM was initialised, so that release() calls CoUninitialize exactly when
    // there is something to balance.
    comInitialized_ = true;
    // The process's security is set once; a later session finds it set.
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        // The destructor does not run for an object whose constructor throws, so each failing step
        // has to release by itself.
        release();
        throw QvsvcException("Could not initialize COM security. ", static_cast<uint32_t>(hr));
    }
    // What is acquired goes again in reverse when a later step fails.
    QV_HRESULT step = QvWbemCreateLocator(&locator_);
    if (FAILED(step)) {
        release();
        throw QvsvcException("Could not create IWbemLocator object. ", static_cast<uint32_t>(step));
    }
    step = QvWbemLocatorConnect(locator_, "ROOT\\CIMV2", &services_);
    // Stricter than FAILED: a success code other than WBEM_S_NO_ERROR also ends the setup.
    if (step != WBEM_S_NO_ERROR) {
        release();
        throw QvsvcException("Could not connect to WMI namespace.", static_cast<uint32_t>(step));
    }
    step = QvWbemSetProxyBlanket(services_, QV_RPC_C_AUTHN_WINNT, QV_RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE);
    if (FAILED(step)) {
        release();
        throw QvsvcException("Could not set proxy blanket.", static_cast<uint32_t>(step));
    }
}

// Frees whatever the session holds so far, in reverse order, because the COM objects must go
// before COM is uninitialised. Each member is reset, so a second call does nothing.
void QvsvcWmiSession::release()
{
    if (services_)
        QvWbemReleaseServices(services_);
    services_ = nullptr;
    if (locator_)
        QvWbemReleaseLocator(locator_);
    locator_ = nullptr;
    if (comInitialized_)
        CoUninitialize();
    comInitialized_ = false;
}

QvsvcWmiSession::~QvsvcWmiSession()
{
    release();
}

QvWbemEnum *QvsvcWmiSession::Query(const std::string &text)
{
    QvWbemEnum *result = nullptr;
    QV_HRESULT hr = QvWbemExecQuery(services_, "WQL", text.c_str(), &result);
    if (hr != WBEM_S_NO_ERROR)
        throw QvsvcException("Query " + text + " failed.", static_cast<uint32_t>(hr));
    return result;
}

std::string QvsvcQueryVolumeDeviceId(const char *mountPoint)
{
    if (!mountPoint)
        throw QvsvcMountPointPrefix("") + "  Mount point name pointer is invalid.";
    std::string query =
        "SELECT * FROM Win32_Volume where name='" + QvsvcNormaliseMountPoint(mountPoint) + "'";
    // Declared before the enumerator, so it is destroyed after it: the enumerator is released
    // while COM and the connection still exist.
    QvsvcWmiSession session;
    std::unique_ptr<QvWbemEnum, void (*)(QvWbemEnum *)> volumes(session.Query(query), QvWbemReleaseEnum);
    std::string ids;
    QvWbemObject *object = nullptr;
    while (volumes && QvWbemNext(volumes.get(), &object) == WBEM_S_NO_ERROR && object) {
        char id[QVSVC_MOUNT_POINT_BYTES + 1];
        QV_HRESULT read = QvWbemGetString(object, "DeviceID", id, sizeof id);
        // Released before the result of the read is looked at, so the break below leaves no object
        // behind.
        QvWbemReleaseObject(object);
        if (read != WBEM_S_NO_ERROR)
            break;
        // Joined without a separator: two matches "A" and "B" give "AB". If a later read fails,
        // the ids gathered before it are still returned.
        ids += id;
    }
    if (ids.empty())
        throw QvsvcMountPointPrefix(mountPoint) + "  Volume not found for mount point.";
    return ids;
}

// True with a count of 0 means the query ran and matched nothing. Failures of the session or the
// query leave as exceptions, not as false.
bool QvsvcCountDiskPartitions(int32_t n, uint32_t *count)
{
    *count = 0;
    if (n < 0 || n > QVSVC_MAX_DISK_NUMBER)
        return false;
    // The fixed text takes 87 characters, so even an eleven-character number stays within the
    // buffer.
    char query[128];
    snprintf(query, sizeof query,
             "Select * from win32_diskPartition where DiskIndex='%d' AND type='Installable File System'", n);
    QvsvcWmiSession session;
    QvWbemEnum *partitions = session.Query(query);
    if (!partitions)
        return false;
    QvWbemObject *object = nullptr;
    while (QvWbemNext(partitions, &object) == WBEM_S_NO_ERROR && object) {
        ++*count;
        QvWbemReleaseObject(object);
    }
    // Released by hand before the session goes out of scope, for the same order as in the lookup
    // above.
    QvWbemReleaseEnum(partitions);
    return true;
}

void QvsvcDiskOfExtents(const VOLUME_DISK_EXTENTS *extents, bool *several, int32_t *disk)
{
    *several = false;
    *disk = -1;
    // The first extent sets the disk and later ones are compared with it: disks 2, 2, 5 give disk
    // 2 with several true. Without extents the disk stays -1 and several false.
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i) {
        int32_t number = static_cast<int32_t>(extents->Extents[i].DiskNumber);
        if (*disk == -1)
            *disk = number;
        else if (*disk != number)
            *several = true;
    }
}

bool QvsvcGetVolumeDisk(const char *volumePath, bool *several, int32_t *disk)
{
    *several = false;
    *disk = -1;
    HANDLE volume = CreateFileA(volumePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Could not get access to volume %s Error %x",
                 volumePath, (unsigned)GetLastError());
        return false;
    }
    // Room for one extent first, then for as many as the volume says it has.
    DWORD size = sizeof(VOLUME_DISK_EXTENTS);
    bool answered = false;
    for (;;) {
        // Zeroed, so the extent count read after a failed request is 0 unless the driver filled it
        // in.
        auto *extents = static_cast<VOLUME_DISK_EXTENTS *>(calloc(1, size));
        if (!extents) {
            QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_APP_PRINT,
                     "Failed to get disk number for volume %s due to insufficient memory.", volumePath);
            break;
        }
        DWORD returned = 0;
        if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, size,
                            &returned, nullptr)) {
            QvsvcDiskOfExtents(extents, several, disk);
            answered = true;
            free(extents);
            break;
        }
        // Read before free(), which may change the last error. The extent count below is likewise
        // taken while the buffer still exists.
        DWORD error = GetLastError();
        // The added 32 bytes cover the header in front of the extents. With 24-byte extents, three
        // of them give 3 * 24 + 32 = 104.
        DWORD wanted = extents->NumberOfDiskExtents * static_cast<DWORD>(sizeof(DISK_EXTENT)) + 32;
        free(extents);
        // Tries again only when the driver asked for more room and the new size really is larger,
        // so the loop cannot repeat with the same buffer.
        if (error != ERROR_MORE_DATA || wanted <= size) {
            QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Could not get disk number for volume %s Error %d.",
                     volumePath, (int)error);
            break;
        }
        size = wanted;
    }
    // Every way out of the loop is a break, so the handle is closed here on success and failure
    // alike.
    CloseHandle(volume);
    return answered;
}
