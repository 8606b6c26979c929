// The driver's performance service switched on or off (multipath command
// 312), and the file that keeps the newest cooked performance data for the
// library's other processes: "quorvanel_pmi.txt" beside the library, written
// under the exclusive byte-range lock of its companion ".lock" file.
#include "manage_common.h"

#include "oxav_mpapi/qv_lockfile.h"
#include "qvwin/windows.h"

#include <stdio.h>
#include <string.h>

using namespace mpapim;

namespace
{

constexpr const char *kPmiFile = "quorvanel_pmi.txt";
constexpr const char *kNoData = "There's no Data\n";
constexpr size_t kPathBytes = 256;

bool write_all(HANDLE file, const char *text, size_t length)
{
    while (length > 0) {
        DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length), written = 0;
        if (!WriteFile(file, text, chunk, &written, nullptr) || written == 0)
            return false;
        text += written;
        length -= written;
    }
    return true;
}

} // namespace

int PmiFileWrite(int32_t index, const char *text)
{
    if (!text) {
        MANAGE_TRACE("Write  PMI Persistent invalid input\n");
        return -1;
    }
    char dir[kPathBytes];
    if (!MpapiGetLibraryDir(dir)) {
        MANAGE_TRACE("Write no valid path\n");
        return -1;
    }
    char path[kPathBytes], lockPath[kPathBytes + 8];
    int length = snprintf(path, sizeof path, "%s%c%s", dir, '\\', kPmiFile);
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
        MANAGE_TRACE("Write no valid path\n");
        return -1;
    }
    snprintf(lockPath, sizeof lockPath, "%s.lock", path);

    // Readers in other processes wait on the shared lock of the same range:
    // they never see a half-written file. Without the lock the file is
    // still written, as the data is only a cache of the driver's.
    QvLockFile lock;
    uint32_t error = 0;
    bool open = QvLockFileOpen(&lock, lockPath, &error) == 0;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    if (!open || !LockFileEx(lock.handle, LOCKFILE_EXCLUSIVE_LOCK, 0, QV_LOCKFILE_RANGE_LOW,
                             QV_LOCKFILE_RANGE_HIGH, &at))
        MANAGE_TRACE("PMI Write lock failed \n");

    int result = -1;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char head[24];
        int headLength = snprintf(head, sizeof head, "%d:", static_cast<int>(index));
        if (write_all(file, head, static_cast<size_t>(headLength)) && write_all(file, text, strlen(text)))
            result = 0;
        CloseHandle(file);
    }
    if (open)
        QvLockFileClose(&lock, &error);
    return result;
}

int PerfSetService(GetSetPerfSvc *settings, qvmp_StatusMsg_t *status, GetSetPerfSvc *scratch)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    GetSetPerfSvc local;
    if (!scratch)
        scratch = &local;
    if (!settings) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(scratch, 0, sizeof *scratch);
    settings->ver = MPAPI_PERF_SVC_OPTIONS_READ;
    scratch->ver = MPAPI_PERF_SVC_OPTIONS_READ;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC, scratch, sizeof *scratch, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // Data of the old sampling run must not be served as the new run's.
    if (scratch->bEnable != settings->bEnable)
        PmiFileWrite(0, kNoData);
    MANAGE_TRACE("new enable  %d\nnSamples %d\nmsec interval %d\nversion %d\n",
                 static_cast<int>(settings->bEnable), static_cast<int>(settings->nSamples),
                 static_cast<int>(settings->iMsecInt), static_cast<int>(settings->ver));
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PERF_SVC, settings, sizeof *settings, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}
