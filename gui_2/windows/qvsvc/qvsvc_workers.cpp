// The service's worker threads (see qvsvc_workers.h).
#include "qvsvc_workers.h"

#include "qvsvc_listener.h"
#include "qvsvc_log.h"
#include "qvsvc_state.h"

#include "mpapi_client.h"
#include "oxav_mpapi/qvmp_records.h"
#include "qvwin/cfgmgr32.h"
#include "qvwin/winsock2.h"

#include <stdlib.h>
#include <string.h>

// Runs the service's background loops: recounting the paths, registering the host and rescanning
// devices on a driver event. Each loop runs until its stop flag in QvsvcWorker is set. The first
// two sleep on a timer, so a stop has to set the flag and then fire the timer, while the rescan
// loop wakes through the timeout of its driver wait. Recounts reach the RPC procedures through
// QvsvcShared and its data event.
QvsvcWorkers QvsvcWorker = {nullptr, nullptr, 0, 0, 0, 30000, 5};
CRITICAL_SECTION QvsvcHostRegMutex;
// Both registration steps call through this pointer, so a replacement must keep the signature and
// return 0 for success.
QvsvcHostRegFn QvsvcHostRegCall = MpapiPvtHostRegInfo;

namespace
{

// Its constructor makes the critical section during static initialisation, before a thread started
// later can enter it.
struct HostRegMutexInit {
    HostRegMutexInit() { InitializeCriticalSection(&QvsvcHostRegMutex); }
} g_hostRegMutexInit;

// The buffers of one library call, sent cleared.
struct LibraryCall {
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    qvmp_StatusMsg_t status;
};

// One step of a registration attempt (cmd 0 get, 1 set): true when it succeeded. A failure
// whose status carries an error is logged and asks for the retry; one with
// both fields zero is neither.
bool registration_step(uint32_t cmd, const char *failure, qvmp_InBuf_t *in, qvmp_pvtHostRegInfo_t *current,
                       qvmp_pvtHostRegInfo_t *result, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status,
                       bool &failed)
{
    in->cmd = cmd;
    // A get and a set differ only in cmd, and the same input block serves both in turn.
    if (QvsvcHostRegCall(in, current, result, out, status) == 0)
        return true;
    if (status->errNo != 0 || status->errStatus != 0) {
        // The failure text is the format string itself and must hold exactly two %d, for errNo and
        // then errStatus.
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_HOST_REG, failure, (int)status->errNo, (int)status->errStatus);
        failed = true;
    }
    return false;
}

} // namespace

void QvsvcRecountPaths(void)
{
    // Held for the whole recount, so a path event arriving meanwhile waits in QvsvcOnPathEvent and
    // sets its mark after the clearing below. It is then served by the next recount instead of
    // being lost.
    EnterCriticalSection(&QvsvcRefreshLock);
    // A start or a path event sets the count to 5, and each pass takes one off: 5, 4, 3, 2, 1,
    // then 0. After five passes without a new event the timer ticks do nothing here.
    if (QvsvcShared.refreshCount > 0 || QvsvcShared.dataChange) {
        LibraryCall call;
        memset(&call, 0, sizeof call);
        qvmp_InBuf_t &in = call.in;
        qvmp_OutBuf_t &out = call.out;
        qvmp_StatusMsg_t &status = call.status;
        uint32_t count = 0;
        qvmp_pvtVolInfo_t *volumes = nullptr;
        // On failure the previous counts stay, but the pass still uses up one recount and wakes
        // the data waiters.
        if (MpapiPvtVolInfo(&in, &count, &volumes, &out, &status) != 0) {
            QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "Failed to get volume info");
        } else {
            int32_t working = 0, failed = 0;
            // The path count is capped at the array size and empty slots are skipped. Paths with
            // bDead 0, 0 and 1 give working 2 and failed 1.
            for (uint32_t v = 0; v < count; ++v)
                for (int32_t p = 0; p < volumes[v].nPaths && p < QVMP_MAX_PATHS; ++p)
                    if (volumes[v].pvtPathInfo[p])
                        (volumes[v].pvtPathInfo[p]->pvtPathData.bDead == 0 ? working : failed) += 1;
            // The totals are built in locals first, so this lock covers only two stores and a
            // reader gets both counts from the same recount.
            EnterCriticalSection(&QvsvcCountsLock);
            QvsvcShared.working = working;
            QvsvcShared.failed = failed;
            LeaveCriticalSection(&QvsvcCountsLock);
            MpapiFreeVolInfo(count, volumes);
        }
        qvmp_OutBufFreeLists(&out);
        QvsvcShared.dataChange = 0;
        if (QvsvcShared.refreshCount > 0)
            --QvsvcShared.refreshCount;
        // Wakes clients blocked in QvsvcWaitForDataChange, which resets the event after its wait
        // unless the service is stopping.
        SetEvent(QvsvcShared.dataEvent);
    }
    LeaveCriticalSection(&QvsvcRefreshLock);
}

DWORD VolumeHealthThread(LPVOID)
{
    while (!QvsvcWorker.healthStop) {
        // Recounts before the first wait, so counts are gathered as soon as the thread starts, not
        // one timer period later.
        QvsvcRecountPaths();
        // The timer resets itself, so one tick releases one wait. At the stop it is fired once
        // more, and the loop condition then sees the flag.
        WaitForSingleObject(QvsvcWorker.updateTimer, INFINITE);
    }
    return 0;
}

DWORD HostRegistrationThread(LPVOID)
{
    // Lives outside the loop and is not set again, so the thread makes one early retry in its
    // lifetime. Later failures wait for the timer.
    bool retryLeft = true;
    while (!QvsvcWorker.hostRegStop) {
        // Record 0 receives the current registration and is the input of the set, and record 1
        // receives what the set returns.
        qvmp_pvtHostRegInfo_t *records = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(2, sizeof *records));
        if (!records)
            return 1;
        LibraryCall call;
        memset(&call, 0, sizeof call);
        qvmp_InBuf_t &in = call.in;
        qvmp_OutBuf_t &out = call.out;
        qvmp_StatusMsg_t &status = call.status;
        WSADATA wsa;
        // A failed start does not stop the attempt, but cleanup below runs only after a successful
        // one to keep the two balanced.
        bool winsock = WSAStartup(MAKEWORD(2, 0), &wsa) == 0;
        // Covers the get and the set together, so another holder of this lock cannot come between
        // reading the record and writing it back.
        EnterCriticalSection(&QvsvcHostRegMutex);
        bool failed = false;
        if (registration_step(0, "Get Host Registration Info failed. errNo %d libStatus %d", &in, &records[0],
                              &records[0], &out, &status, failed)) {
            qvmp_OutBufFreeLists(&out);
            // The set reuses this block. Clearing it after the lists are freed keeps the free
            // below from meeting the old pointers again.
            memset(&out, 0, sizeof out);
            if (registration_step(1, "Set Host Registration Info failed. errNo %d libStatus %d", &in,
                                  &records[0], &records[1], &out, &status, failed)) {
                const qvmp_pvtHostRegInfo_t &b = records[1];
                QvsvcLog(
                    QVSVC_LOG_INFO, QVSVC_CAT_HOST_REG,
                    "Updated new Host Reg Info: Host Name - %s (canonical), %s (default) , IP Address - %s, "
                    "OS Ver - %s, HostId - %s, QV version - %s.",
                    b.canonName, b.hostName, b.ipAddress, b.osVendorVer, b.hostId, b.driverVersion);
            }
        }
        qvmp_OutBufFreeLists(&out);
        LeaveCriticalSection(&QvsvcHostRegMutex);
        if (winsock)
            WSACleanup();
        free(records);
        if (failed && retryLeft) {
            // The stop sequence fires the timer: the pause ends with it.
            WaitForSingleObject(QvsvcWorker.hostRegTimer, QvsvcWorker.hostRegRetryMs);
            retryLeft = false;
        } else {
            WaitForSingleObject(QvsvcWorker.hostRegTimer, INFINITE);
        }
    }
    return 0;
}

DWORD LunzRescanThread(LPVOID)
{
    // Kept across rounds: the next request asks with the length the last accepted event reported.
    uint32_t length = QVSVC_LUNZ_WWN_BYTES;
    char wwn[QVSVC_LUNZ_WWN_BYTES + 1];
    while (!QvsvcWorker.lunzStop) {
        QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_LUNZ, "Waiting for LUNZ Rescan event");
        EventWaitRequest request;
        memset(&request, 0, sizeof request);
        request.eventId = QVSVC_LUNZ_EVENT;
        request.argumentLength = static_cast<int32_t>(length);
        request.timeout = QvsvcWorker.lunzWaitSeconds;
        // Cleared every round, so a shorter WWN is not followed by the rest of an earlier one.
        memset(wwn, 0, sizeof wwn);
        uint32_t status = 0;
        int result = QvsvcWaitDriverEvent(&request, reinterpret_cast<LogEventRecord *>(wwn), &status);
        // A wait that ran out without an event is normal. Going round again is what lets the loop
        // notice its stop flag.
        if (result == -3 && status == QVSVC_STATUS_NO_EVENT)
            continue;
        // Also taken when an event arrives after the stop was asked for. The log line then shows 0
        // for both numbers.
        if (result != 0 || QvsvcWorker.lunzStop) {
            QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_LUNZ, "Error in LUNZ Rescan event listener %d err %d.",
                     result != 0 ? result : 0, result != 0 ? (int)status : 0);
            QvsvcWorker.lunzStop = 1;
            break;
        }
        // A length outside 1 to QVSVC_LUNZ_WWN_BYTES is ignored and the earlier one stays, so a
        // request never exceeds the buffer.
        if (request.argumentLength > 0 && request.argumentLength <= QVSVC_LUNZ_WWN_BYTES)
            length = static_cast<uint32_t>(request.argumentLength);
        wwn[QVSVC_LUNZ_WWN_BYTES] = '\0';
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_LUNZ, "Received LUNZ Rescan event for WWN %s", wwn);
        DEVINST root = 0;
        // A null device id means the root of the device tree, so the reenumeration covers the
        // whole machine and not only the device named by the WWN.
        CONFIGRET cr = CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
        if (cr == CR_SUCCESS)
            cr = CM_Reenumerate_DevNode(root, CM_REENUMERATE_NORMAL);
        // A failed rescan is only logged, and the thread goes on to wait for the next event.
        if (cr != CR_SUCCESS)
            QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_LUNZ, "LUNZ Rescan attempt failed. status %d err %d.\n", -1,
                     (int)cr);
    }
    return 0;
}
