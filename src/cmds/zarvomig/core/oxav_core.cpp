// Commands on "\\.\Zarvo2", name and identity conversions, the devices-DB
// connection and the mapping swap.
#include "oxav_core.h"

#include "kmd.h"
#include "oxav_log.h"
#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/gpx_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/windows.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Wraps the driver connection for the rest of the program: it sends commands, converts between
// device names, user device numbers and identities, and reads a few registry settings. A
// devices-DB object joins one connection with one lock file; its commands check the object's
// marker and then the connection's before anything is sent. The conversions open a connection of
// their own and close it again before returning. The mapping swap uses this global object, which
// must be set beforehand, and brings the kernel mapping and the KMD records into step between
// locking and unlocking the file.
OxavDevDb *g_oxavEngineDevDb;

namespace
{

uint32_t *error_or_local(uint32_t *error)
{
    // A caller that passes no error pointer gets this per-thread word, so the functions can write
    // and test `*error` without checking it each time.
    static thread_local uint32_t unused;
    return error ? error : &unused;
}

bool connection_open(const DsmHandle *connection)
{
    return connection->marker == DSM_HANDLE_MARKER;
}

// The user device of a disk number through the base driver's device
// information command (disk number selects, user device -1).
int user_dev_of_disk(int32_t disk, int32_t *userDev, uint32_t *error)
{
    DsmHandle connection;
    int result = DsmOpen(&connection, error);
    if (result != 0)
        return result;
    ZarvoWinDeviceInfo info;
    memset(&info, 0, sizeof info);
    // The -1 marks the field the driver is to fill in; the disk number is the search key.
    // Oxav_UserDevToName makes the same request with the two roles exchanged.
    info.userDev = -1;
    info.diskNumber = disk;
    result = platf_OxavCoreIocmd(&connection, OXAV_BASE_MODULE, OXS_IOCMD_WIN_GET_DEVICE_INFO, &info,
                                 sizeof info, error);
    if (result == 0)
        *userDev = info.userDev;
    // Closing without an error pointer leaves the command's own error in place for the caller.
    DsmClose(&connection, nullptr, nullptr);
    return result;
}

pthread_once_t g_pathsOnce = PTHREAD_ONCE_INIT;
char g_lockPath[OXAV_LOG_MAX_PATH + 1];

void compute_paths(void)
{
    char common[OXAV_LOG_MAX_PATH + 1];
    if (!Oxav_GetZarvoCommonDir(common, sizeof common) &&
        !ExpandEnvironmentStringsA("%programfiles%\\oxa\\ZarvoCommon\\", common, sizeof common))
        common[0] = '\0';
    // The directory is cut to 240 characters so that a long one cannot crowd out the lock file's
    // name.
    snprintf(g_lockPath, sizeof g_lockPath, "%.240s%s", common, OXAV_DEVDB_LOCK_NAME);
}

bool same_identity(const OxsDevIdUnion &a, const OxsDevIdUnion &b)
{
    // The whole union is compared, including bytes that a shorter identity does not use, so both
    // sides must have those bytes set alike.
    return memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

int platf_OxavCoreIocmd(DsmHandle *connection, const char *module, uint32_t command, void *buffer,
                        uint32_t length, uint32_t *error)
{
    error = error_or_local(error);
    if (!connection || !module) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    return DsmExtensionCommand(connection, module, command, buffer, length, error);
}

int platf_OxavCoreDmIocmd(DsmHandle *connection, uint32_t dmCommand, void *block, uint32_t blockSize,
                          uint32_t *error)
{
    error = error_or_local(error);
    if (!connection) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (!connection_open(connection)) {
        *error = MPAPI_ERR_NOT_INITIALIZED;
        return -2;
    }
    GpxManagerCommand header;
    memset(&header, 0, sizeof header);
    // The name is copied without its terminator; the cleared header supplies the zero bytes after
    // it.
    memcpy(header.name, DM_MANAGER_NAME, sizeof DM_MANAGER_NAME - 1);
    header.command = dmCommand;
    IocmdPacket packets[2];
    memset(packets, 0, sizeof packets);
    // The manager header travels first as input only. The caller's block follows as input and
    // output, so the driver's answer overwrites it in place.
    packets[0].packetType = IOCMD_PACKET_INPUT;
    packets[0].address = reinterpret_cast<uintptr_t>(&header);
    packets[0].length = sizeof header;
    packets[1].packetType = IOCMD_PACKET_INOUT;
    packets[1].address = reinterpret_cast<uintptr_t>(block);
    packets[1].length = blockSize;
    return DsmPacketCommand(connection, GPX_MODULE_NAME, GPX_PKT_MANAGER_IOCMD, packets, 2, error);
}

int platf_OxavCoreScsiCmd(DsmHandle *connection, const OxsDevIdUnion *identity, ZarvoSCSICdb_t *request,
                          ZarvoSCSIStatus_t *sense, uint32_t *error)
{
    // The device library's build for "\\.\Zarvo2" addresses the base
    // driver's module "oxav".
    return DsmScsiCmd(connection, identity, request, sense, error);
}

int Oxav_NameToUserDev(const char *name, int32_t *userDev, uint32_t *error)
{
    error = error_or_local(error);
    if (!name || !userDev) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    unsigned c, t, d;
    int disk;
    char tail;
    // Exactly 3 conversions means that nothing follows the last number, since a further character
    // would fill `tail` and give 4. "c2t0d1" becomes 0x80020001: the top bit marks this form, 2
    // sits from bit 16 up, 0 in bits 8 to 15 and 1 in the low byte. The range checks keep each
    // part out of its neighbour's bits.
    if (sscanf(name, "c%ut%ud%u%c", &c, &t, &d, &tail) == 3 && c <= 0x7FFF && t <= 0xFF && d <= 0xFF) {
        *userDev = static_cast<int32_t>(0x80000000u | c << 16 | t << 8 | d);
        *error = 0;
        return 0;
    }
    // The disk number says nothing about the user device, so this form has to ask the driver,
    // unlike the one above. The prefix matches in any case.
    if (strncasecmp(name, "harddisk", 8) == 0 && sscanf(name + 8, "%d%c", &disk, &tail) == 1 && disk >= 0)
        return user_dev_of_disk(disk, userDev, error);
    *error = MPAPI_ERR_NO_SUCH_DEVICE;
    return 1;
}

int Oxav_UserDevToName(int32_t userDev, char *name, uint32_t *error)
{
    error = error_or_local(error);
    if (!name) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Negative numbers are those with the top bit set, as Oxav_NameToUserDev builds them; they
    // carry the name in themselves and need no driver.
    if (userDev < 0)
        return OxavDevNumToName(userDev, name, error);
    DsmHandle connection;
    int result = DsmOpen(&connection, error);
    if (result != 0)
        return result;
    ZarvoWinDeviceInfo info;
    memset(&info, 0, sizeof info);
    info.userDev = userDev;
    info.diskNumber = -1;
    result = platf_OxavCoreIocmd(&connection, OXAV_BASE_MODULE, OXS_IOCMD_WIN_GET_DEVICE_INFO, &info,
                                 sizeof info, error);
    DsmClose(&connection, nullptr, nullptr);
    // A status other than "not found" means the query itself failed, which is reported differently
    // from a device without a disk. Both cases still fill in a placeholder name, so `name` must
    // have room for at least its 11 bytes.
    if (result == -3 && *error != OXS_STATUS_NOT_FOUND) {
        strcpy(name, "harddisk??");
        *error = MPAPI_ERR_FILE_WRITE; // 0x0EBAD00B: device information unavailable
        return -2;
    }
    if (result != 0 || info.diskNumber < 0) {
        strcpy(name, "harddisk??");
        *error = MPAPI_ERR_NO_SUCH_DEVICE;
        return -2;
    }
    return OxavDevNumToName(info.diskNumber, name, error);
}

int Oxav_NameToDeviceId(const char *name, OxsDevIdUnion *identity, uint32_t *error)
{
    error = error_or_local(error);
    if (!identity) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int32_t userDev = -1;
    // A null name is caught in this call, so only `identity` is checked above.
    int result = Oxav_NameToUserDev(name, &userDev, error);
    if (result != 0)
        return result;
    DsmHandle connection;
    result = DsmOpen(&connection, error);
    if (result != 0)
        return result;
    OxsDeviceIdInfo info;
    memset(&info, 0, sizeof info);
    info.userDev = static_cast<uint32_t>(userDev);
    result = platf_OxavCoreIocmd(&connection, OXAV_BASE_MODULE, OXS_IOCMD_GET_DEVICE_ID, &info, sizeof info,
                                 error);
    // The caller's identity is written only on success and otherwise keeps its old content.
    if (result == 0)
        memcpy(identity, &info.deviceId, sizeof *identity);
    DsmClose(&connection, nullptr, nullptr);
    return result;
}

int OxavDevDb_InitPaths(OxavDevDb *db, uint32_t *error)
{
    error = error_or_local(error);
    if (!db) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The path is computed once per process, so a later change of the registry value has no effect
    // until a restart.
    pthread_once(&g_pathsOnce, compute_paths);
    return QvLockFileOpen(&db->lock, g_lockPath, error);
}

int OxavDevDb_Open(OxavDevDb **out, uint32_t *error)
{
    error = error_or_local(error);
    if (!out) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *out = nullptr;
    auto *db = static_cast<OxavDevDb *>(calloc(1, sizeof(OxavDevDb)));
    if (!db) {
        *error = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    // Zeroed memory would not mark the lock as unopened in the usual Windows way, so this is set
    // before the first step that can fail and lead to OxavDevDb_Close.
    db->lock.handle = INVALID_HANDLE_VALUE;
    int result = DsmOpen(&db->connection, error);
    if (result == 0)
        result = OxavDevDb_InitPaths(db, error);
    if (result != 0) {
        OxavDevDb_Close(db);
        return result;
    }
    // The marker comes last: OxavDevDb_Iocmd refuses the object until both the connection and the
    // lock file are open.
    db->marker = OXAV_DEVDB_MARKER;
    *out = db;
    *error = 0;
    return 0;
}

void OxavDevDb_Close(OxavDevDb *db)
{
    if (!db)
        return;
    // Each part is tested on its own because OxavDevDb_Open also calls this for an object that is
    // only partly set up.
    if (db->lock.handle != INVALID_HANDLE_VALUE && db->lock.handle != nullptr)
        QvLockFileClose(&db->lock, nullptr);
    if (db->connection.marker == DSM_HANDLE_MARKER)
        DsmClose(&db->connection, nullptr, nullptr);
    db->marker = 0;
    free(db);
}

int OxavDevDb_Iocmd(OxavDevDb *db, uint32_t command, void *buffer, uint32_t length, uint32_t *error)
{
    error = error_or_local(error);
    if (!db || db->marker != OXAV_DEVDB_MARKER) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (!connection_open(&db->connection)) {
        *error = MPAPI_ERR_NOT_INITIALIZED;
        return -2;
    }
    return platf_OxavCoreIocmd(&db->connection, OXAV_BASE_MODULE, command, buffer, length, error);
}

int OxavDevDb_GetDeviceId(OxavDevDb *db, OxsDeviceIdInfo *info, uint32_t *error)
{
    return OxavDevDb_Iocmd(db, OXS_IOCMD_GET_DEVICE_ID, info, sizeof *info, error);
}

int OxavDevDb_GetDeviceIdInfo(OxavDevDb *db, OxsDeviceIdInfo *info, uint32_t *error)
{
    return OxavDevDb_Iocmd(db, OXS_IOCMD_GET_DEVICE_ID_INFO, info, sizeof *info, error);
}

int Oxav_UnconfigDeviceId(OxavDevDb *db, const OxsDevIdUnion *identity, uint32_t *error)
{
    OxsDevIdUnion copy;
    if (!identity) {
        *error_or_local(error) = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The command takes a writable buffer, so it works on a copy and the caller's const identity
    // cannot change.
    copy = *identity;
    return OxavDevDb_Iocmd(db, OXS_IOCMD_UNCONFIG_DEVICE_ID, &copy, sizeof copy, error);
}

int QvLockFileLock(QvLockFile *lock, uint32_t *error)
{
    error = error_or_local(error);
    if (!lock || lock->handle == INVALID_HANDLE_VALUE || !lock->handle) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // A Windows failure gives -1 with the system's error code, while a bad handle gives -2 with a
    // library code, so callers must read the error word according to the result.
    if (!LockFileEx(lock->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 0, 0, &at)) {
        *error = GetLastError();
        return -1;
    }
    *error = 0;
    return 0;
}

int QvLockFileUnlock(QvLockFile *lock, uint32_t *error)
{
    error = error_or_local(error);
    if (!lock || lock->handle == INVALID_HANDLE_VALUE || !lock->handle) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Windows releases a range only when offset and length match those it was locked with, so
    // these zeros and the ones in QvLockFileLock must change together.
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    if (!UnlockFileEx(lock->handle, 0, 0, 0, &at)) {
        *error = GetLastError();
        return -1;
    }
    *error = 0;
    return 0;
}

int Oxav_SwapDeviceMappings(int32_t userDev1, const OxsDevIdUnion *identity1, int32_t userDev2,
                            const OxsDevIdUnion *identity2, int checkOnly, uint32_t *error)
{
    error = error_or_local(error);
    OxavDevDb *db = g_oxavEngineDevDb;
    if (!db || !identity1 || !identity2) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result = QvLockFileLock(&db->lock, error);
    if (result != 0)
        return result;
    OxsDeviceIdInfo first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    first.userDev = static_cast<uint32_t>(userDev1);
    second.userDev = static_cast<uint32_t>(userDev2);
    // Both mappings are read from the kernel after the lock call, so the decision below does not
    // rest on what the caller believed earlier.
    result = OxavDevDb_GetDeviceId(db, &first, error);
    if (result == 0)
        result = OxavDevDb_GetDeviceId(db, &second, error);
    if (result == 0) {
        // Normal means that each user device still has the identity the caller names for it;
        // crossed means that the two are already exchanged. Any other combination is refused
        // before anything is changed.
        const bool normal =
            same_identity(first.deviceId, *identity1) && same_identity(second.deviceId, *identity2);
        const bool crossed =
            same_identity(first.deviceId, *identity2) && same_identity(second.deviceId, *identity1);
        if (!normal && !crossed) {
            Oxav_Log(OXAV_SWAP_LOG_MODULE, OXAV_EVENT_ERROR, "API", -1, OXAV_SWAP_UNEXPECTED_MAPPING,
                     "Unexpected userDev/devId mapping in kernel");
            *error = MPAPI_ERR_INVALID_ARG;
            result = -2;
        } else {
            // Only a normal mapping is swapped, since swapping a crossed one would undo the
            // exchange. If the kernel swap succeeds but the record update fails, a repeated call
            // finds the mapping crossed, skips this step and goes straight to the records. With
            // `checkOnly` the kernel is left alone and the flag is passed on to Kmd_SetDevConf.
            if (normal && !checkOnly) {
                OxsSwapTopRecord swap;
                memset(&swap, 0, sizeof swap);
                swap.first = *identity1;
                swap.second = *identity2;
                swap.mode = OXS_SWAP_TOP_NO_WAIT;
                result = OxavDevDb_Iocmd(db, OXS_IOCMD_SWAP_TOP, &swap, sizeof swap, error);
            }
            // The records follow the kernel: a crossed kernel mapping whose
            // records are not yet swapped gets them swapped here.
            if (result == 0)
                result = Kmd_SetDevConf(userDev1, identity1, userDev2, identity2, checkOnly, error);
        }
    }
    // The error word keeps what the records reported (0x0EBAD012 when they
    // were already exchanged).
    uint32_t unlockError = 0;
    QvLockFileUnlock(&db->lock, &unlockError);
    return result;
}

namespace
{

// A string value of the product key into `buffer` (at most `size` bytes).
bool copy_product_value(const char *name, char *buffer, size_t size)
{
    DWORD length = 0;
    char *value = OxavRegQueryProductValue(name, &length);
    if (!value)
        return false;
    snprintf(buffer, size, "%s", value);
    // The queried value is a separate allocation and is released here once its text has been
    // copied.
    LocalFree(value);
    return true;
}

} // namespace

int OxavGetInstallDir(char *buffer, size_t size)
{
    return buffer && size && copy_product_value("InstallDir", buffer, size);
}

int Oxav_GetZarvoCommonDir(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    if (copy_product_value("ZarvoCommonDir", buffer, size))
        return 1;
    // Twelve characters are kept free for "ZarvoCommon\".
    if (size <= 12 || !OxavGetInstallDir(buffer, size - 12))
        return 0;
    strcat(buffer, "ZarvoCommon\\");
    return 1;
}

uint32_t OxavGetMigServiceState(void)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\OxaZarMig", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    char text[32] = "";
    // One byte is held back because registry strings may be stored without a terminator; the
    // zeroed array then still ends the text.
    DWORD type = 0, size = sizeof text - 1;
    uint32_t state = 0;
    // A missing key, a missing value, another type or text without a leading number all give 0, so
    // 0 does not tell these cases apart from a stored "0".
    if (RegQueryValueExA(key, "ServiceState", nullptr, &type, reinterpret_cast<BYTE *>(text), &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
        state = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    RegCloseKey(key);
    return state;
}

uint32_t OxavToWide(const char *text, WCHAR *wide, size_t bytes)
{
    if (!text || !wide)
        return ERROR_INVALID_PARAMETER;
    int length = static_cast<int>(strlen(text));
    // MultiByteToWideChar rejects a length of 0, so empty text returns early as a success, with
    // `wide` left untouched.
    if (length == 0)
        return 0;
    // The length excludes the terminator, so none is written: the caller must pass a buffer that
    // is already zeroed and has room for one more character. `bytes` is a byte size, so 520 allows
    // 260 characters.
    if (!MultiByteToWideChar(CP_ACP, 0, text, length, wide, static_cast<int>(bytes / sizeof(WCHAR))))
        return GetLastError();
    return 0;
}
