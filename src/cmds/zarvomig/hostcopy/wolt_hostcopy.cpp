// The HostCopy technology's slots and its requests to the host-copy service.
#include "wolt_hostcopy.h"
#include "wolt_detail.h"

#include "oxav_log.h"

#include <qvwin/windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

// Runs a copy by sending requests to the host-copy service and keeping the session's settings and
// progress in the technology area of the migration record. The engine calls the hc_ functions
// through the table that WoltHostCopy_GetOps fills. Requests pass through WoltHostCopy_Request,
// which fills the message from the record and hands it to this exchange function, by default the
// named pipe. The reply comes back in the same message. After-setup has to run before the start,
// since it gives the session its service handle and clears the stop mark.
WoltHostCopyExchange g_exchange = WoltHostCopy_PipeExchange;

// Gives a view into the record and not a copy, so whatever is written through it is part of the
// record at once.
WoltHostCopyArea *area_of(WoltMigrationRecord *record)
{
    return reinterpret_cast<WoltHostCopyArea *>(record->tech);
}

// The count goes into the record, from where the next request carries it back to the service. The
// percentage is taken against the record's source size, not a size in the reply.
void take_progress(WoltMigrationRecord *record, const HostCopyRequest &reply)
{
    record->bytesCopied = reply.bytesCopied;
    area_of(record)->percent = WoltHostCopy_Percent(record->bytesCopied, record->sourceSize);
}

// Clearing first makes the bytes that are not filled in later go out as zero. The caller's reply
// buffer is also the outgoing message, so it holds the answer once this returns 0.
uint32_t send(int32_t code, WoltMigrationRecord *record, HostCopyRequest *reply, uint32_t *detail)
{
    memset(reply, 0, sizeof *reply);
    reply->code = code;
    return WoltHostCopy_Request(reply, record, detail);
}

uint32_t hc_setup(const char *, const char *, const struct WoltArrayDeviceInfo *,
                  const struct WoltArrayDeviceInfo *, const MigCliSetupParams *params, uint32_t *flags,
                  void **area, int32_t *areaLength, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltHostCopyArea *a = static_cast<WoltHostCopyArea *>(calloc(1, sizeof(WoltHostCopyArea)));
    // The area is allocated before the arguments are checked, so this one branch covers both
    // cases, and free accepts a null pointer.
    if (!a || !flags || !area || !areaLength) {
        free(a);
        return engine_error(WOLT_E_NO_MEMORY, detail);
    }
    a->throttle = 2;
    a->suspendTime = 5;
    // Throttle and suspend time replace their defaults only when their flag bit is set. Rate and
    // thin copy are taken whenever there are parameters. The service handle stays 0 from calloc,
    // which marks a session that after-setup has not seen yet.
    if (params) {
        if (params->throttle.flags & MIG_THROTTLE_VALUE)
            a->throttle = params->throttle.throttle;
        if (params->throttle.flags & MIG_THROTTLE_SUSPEND)
            a->suspendTime = params->throttle.suspendTime;
        a->rate = params->throttle.rate;
        a->thinCopy = params->thin ? 1 : 0;
    }
    *area = a;
    *areaLength = static_cast<int32_t>(sizeof *a);
    *flags = WOLT_FLAG_ENGINE_CLONES | WOLT_FLAG_SCRUB | WOLT_FLAG_HOST_MANAGED;
    return 0;
}

uint32_t hc_after_setup(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltHostCopyArea *a = area_of(record);
    a->stopped = 0;
    a->percent = 0;
    // Only the first call limits the size and takes the handle. A later call finds the handle set
    // and just clears the stop mark and the percentage, so the session keeps its handle and its
    // size.
    if (a->serviceHandle == 0) {
        record->sourceSize = WoltHostCopy_LimitedSize(record->sourceSize, getenv("DAVO_SOURCE_SIZE_MB"));
        a->serviceHandle = record->handle;
    }
    return 0;
}

uint32_t hc_start(WoltMigrationRecord *record, uint32_t *detail)
{
    WoltHostCopyArea *a = area_of(record);
    // The environment overrides the stored settings, and it must do so before the send, which
    // copies them from the area into the message. Base 0 also accepts hexadecimal: "0x10" gives
    // 16.
    if (const char *t = getenv("DAVO_DEFAULT_THROTTLE"))
        a->throttle = static_cast<int32_t>(strtoul(t, nullptr, 0));
    if (const char *s = getenv("DAVO_DEFAULT_SUSPEND_TIME"))
        a->suspendTime = static_cast<int32_t>(strtoul(s, nullptr, 0));
    HostCopyRequest m;
    return send(HOSTCOPY_REQ_START, record, &m, detail);
}

// Stores the changed settings and clears the flag bits of those that already had the wanted value,
// so the caller's block tells afterwards what really changed. With 2 stored, a block asking for
// throttle 2 and a new suspend time of 9 keeps only its suspend bit.
uint32_t hc_throttle(WoltMigrationRecord *record, MigCliThrottleBlock *block, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltHostCopyArea *a = area_of(record);
    struct {
        uint32_t bit;
        int32_t *stored;
        int32_t value;
    } fields[] = {{MIG_THROTTLE_VALUE, &a->throttle, block->throttle},
                  {MIG_THROTTLE_SUSPEND, &a->suspendTime, block->suspendTime},
                  {MIG_THROTTLE_RATE, &a->rate, block->rate}};
    for (auto &f : fields) {
        if (!(block->flags & f.bit))
            continue;
        if (*f.stored == f.value)
            block->flags &= ~f.bit;
        else
            *f.stored = f.value;
    }
    // The service is told only while a copy is running. In other states the new values wait in the
    // area and go out with the next request, since the fill copies them each time.
    if ((block->flags & 0x7) && record->state == WOLT_STATE_SYNCING && !(record->flags & WOLT_FLAG_PAUSED)) {
        HostCopyRequest m;
        return send(HOSTCOPY_REQ_THROTTLE, record, &m, detail);
    }
    return 0;
}

// With ask at 0 nothing is sent and the result shows the last known values. After a failed request
// the earlier progress stays and is still reported, next to the error code.
uint32_t hc_query(WoltMigrationRecord *record, int ask, WoltQueryResult *result, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    uint32_t rc = 0;
    WoltHostCopyArea *a = area_of(record);
    if (ask) {
        HostCopyRequest m;
        rc = send((ask & WOLT_QUERY_NO_SAMPLE) ? HOSTCOPY_REQ_QUERY_NO_SAMPLE : HOSTCOPY_REQ_QUERY, record,
                  &m, detail);
        if (rc == 0)
            take_progress(record, m);
    }
    if (result) {
        result->percent = a->percent;
        result->throttle = a->throttle;
        // The default of 5 is reported as 0, so a reader of the result cannot tell a 5 given at
        // setup from the default.
        result->suspendTime = a->suspendTime == 5 ? 0 : a->suspendTime;
    }
    return rc;
}

uint32_t hc_select_target(WoltMigrationRecord *record, uint32_t *detail)
{
    return WoltHostCopy_StopOnce(record, detail);
}

uint32_t hc_abort(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    // A handle of 0 means that after-setup never ran, so the service was given no session to stop.
    if (area_of(record)->serviceHandle == 0)
        return 0;
    return WoltHostCopy_StopOnce(record, detail);
}

// The buffer's size is not passed in: text must have room for at least 57 bytes, the longer
// message with its terminator.
void hc_error_text(uint32_t detail, char *text)
{
    if (detail == WOLT_HOSTCOPY_E_IO)
        strcpy(text, "migration stopped due to IO error - will attempt restart");
    else
        sprintf(text, "unknown error %d", static_cast<int>(detail));
}

uint32_t hc_pause_resume(WoltMigrationRecord *record, int pause, uint32_t *detail)
{
    HostCopyRequest m;
    uint32_t rc = send(pause ? HOSTCOPY_REQ_PAUSE : HOSTCOPY_REQ_RESUME, record, &m, detail);
    // The reply to a pause carries the service's byte count, which becomes the record's. The count
    // in the reply to a resume is left alone.
    if (rc == 0 && pause)
        take_progress(record, m);
    return rc;
}

// These options belong to the service and not to one migration, so there is no record, and the
// session fields of the message stay zero.
uint32_t hc_service_options(WoltOptions *options, uint32_t *detail)
{
    HostCopyRequest m;
    memset(&m, 0, sizeof m);
    m.code = HOSTCOPY_REQ_OPTIONS;
    m.startupInProgress = options->startupInProgress & 0x7u;
    m.ceiling = options->ceiling * 1000u;
    m.activeSessions = options->activeSessions;
    m.checkpointInterval = options->checkpointInterval;
    return WoltHostCopy_Request(&m, nullptr, detail);
}

} // namespace

void WoltHostCopy_SetExchange(WoltHostCopyExchange exchange)
{
    // A null argument puts the pipe back.
    g_exchange = exchange ? exchange : WoltHostCopy_PipeExchange;
}

int64_t WoltHostCopy_LimitedSize(int64_t sourceSize, const char *limitMb)
{
    if (!limitMb || !*limitMb)
        return sourceSize;
    char *end = nullptr;
    // Base 0 reads "10" as 10 and "0x10" as 16. A number too large for the type comes back as the
    // largest value, which the range check below turns away.
    unsigned long long mb = strtoull(limitMb, &end, 0);
    // Megabytes in 64 bits: a limit of 4096 MB or more must not wrap round
    // to a smaller copy than asked for.
    if (end == limitMb || mb == 0 || mb > (static_cast<unsigned long long>(INT64_MAX) >> 20))
        return sourceSize;
    // Shifting by 20 multiplies by 1048576, so a limit of 10 gives 10485760 bytes. The check above
    // keeps the result within the signed range.
    int64_t limit = static_cast<int64_t>(mb << 20);
    return limit < sourceSize ? limit : sourceSize;
}

// The division drops the fraction: 999 of 1000 bytes gives 99, so 100 appears only when all bytes
// are copied. The product must fit in 64 bits, which holds up to about 92 petabytes.
int32_t WoltHostCopy_Percent(int64_t bytes, int64_t size)
{
    if (size <= 0)
        return 0;
    return static_cast<int32_t>(bytes * 100 / size);
}

void WoltHostCopy_Fill(HostCopyRequest *m, const WoltMigrationRecord *record)
{
    // The cast is there only because area_of takes a record that can be written. Nothing in the
    // record is changed here.
    WoltMigrationRecord &r = *const_cast<WoltMigrationRecord *>(record);
    const WoltHostCopyArea *a = area_of(&r);
    // The name is cut at 79 characters.
    char full[16 + sizeof r.sourceName + sizeof r.targetName];
    // Handle 7 with sources "A" and "B" gives "7:A_B". The handle comes first, so it survives when
    // long names are cut, and the cleared field behind the copied characters supplies the
    // terminator.
    snprintf(full, sizeof full, "%u:%.79s_%.79s", a->serviceHandle, r.sourceName, r.targetName);
    size_t n = strnlen(full, sizeof m->name - 1);
    memset(m->name, 0, sizeof m->name);
    memcpy(m->name, full, n);
    memcpy(m->sourceId, &r.sourceVolume, sizeof m->sourceId);
    m->handle = a->serviceHandle;
    m->throttle = a->throttle;
    m->suspendTime = a->suspendTime;
    m->rate = a->rate;
    m->sourceSize = r.sourceSize;
    m->bytesCopied = r.bytesCopied;
    m->blockSize = r.blockSize;
    m->thinCopy = a->thinCopy;
    m->clusterType = r.clusterType;
}

// Two kinds of failure come back the same way. If the exchange itself fails, engine_error makes
// the answer; otherwise the service's own result and detail are passed on, and these can be errors
// too.
uint32_t WoltHostCopy_Request(HostCopyRequest *message, const WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    message->version = HOSTCOPY_MESSAGE_VERSION;
    if (message->code != HOSTCOPY_REQ_OPTIONS && record)
        WoltHostCopy_Fill(message, record);
    *detail = 0;
    // The code also indexes WoltErrorStrings below, so an exchange function put in place of the
    // pipe must return only codes that have an entry there.
    uint32_t failed = g_exchange(message);
    if (failed != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "HOSTCOPY", -1, 4200, "host-copy request %d failed: %s",
                 message->code, WoltErrorStrings[failed]);
        return engine_error(failed, detail);
    }
    *detail = static_cast<uint32_t>(message->detail);
    return static_cast<uint32_t>(message->result);
}

// Selecting the target and aborting both end here, so one session may ask twice. The mark is set
// only after the service accepted the stop, so a failed request is sent again by the next call.
uint32_t WoltHostCopy_StopOnce(WoltMigrationRecord *record, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    WoltHostCopyArea *a = area_of(record);
    if (a->stopped)
        return 0;
    HostCopyRequest m;
    uint32_t rc = send(HOSTCOPY_REQ_STOP, record, &m, detail);
    if (rc == 0)
        a->stopped = 1;
    return rc;
}

namespace
{

// Only an administrator's process may answer for the service: a process
// that took the pipe's name first could otherwise report a copy that never
// happened, and the commit would lose the data.
bool served_by_administrator(HANDLE pipe)
{
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid))
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    HANDLE token = nullptr;
    BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (!opened)
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    BOOL member = FALSE;
    BOOL asked = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                          0, 0, 0, 0, &administrators) &&
                 CheckTokenMembership(token, administrators, &member);
    if (administrators)
        FreeSid(administrators);
    CloseHandle(token);
    return asked && member;
}

// The pipe of the request in progress (one at a time in a process).
HANDLE g_pipe = INVALID_HANDLE_VALUE;

} // namespace

uint32_t WoltHostCopy_PipeExchange(HostCopyRequest *message)
{
    for (;;) {
        g_pipe = CreateFileA(WOLT_HOSTCOPY_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
        if (g_pipe != INVALID_HANDLE_VALUE)
            break;
        // A busy pipe is waited for and then opened again from the top, because another client may
        // take the free instance between the wait and the open. Any other error, or a wait that
        // runs out, ends the attempt.
        if (GetLastError() != ERROR_PIPE_BUSY ||
            !WaitNamedPipeA(WOLT_HOSTCOPY_PIPE, WOLT_HOSTCOPY_BUSY_WAIT_MS))
            return WOLT_HOSTCOPY_E_CONNECT;
    }
    // Checked before the write, so a server that does not pass receives nothing of the record.
    if (!served_by_administrator(g_pipe)) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "HOSTCOPY", -1, 4201,
                 "%s is not served by an administrator's process", WOLT_HOSTCOPY_PIPE);
        CloseHandle(g_pipe);
        g_pipe = INVALID_HANDLE_VALUE;
        return WOLT_HOSTCOPY_E_CONNECT;
    }
    // A client's pipe handle starts in byte mode. Message mode makes a read that got only part of
    // the reply fail with ERROR_MORE_DATA, which the loop below depends on.
    DWORD mode = PIPE_READMODE_MESSAGE;
    DWORD done = 0;
    bool ok = SetNamedPipeHandleState(g_pipe, &mode, nullptr, nullptr) &&
              WriteFile(g_pipe, message, HOSTCOPY_MESSAGE_BYTES, &done, nullptr) &&
              done == HOSTCOPY_MESSAGE_BYTES;
    DWORD got = 0;
    // Each read continues where the last one ended: 200 bytes and then 176 make up the 376. A
    // shorter or longer reply ends as a communication error. The reply overwrites the request in
    // place, so after a failure the message may hold a mixture of both.
    for (bool more = ok; more;) {
        DWORD n = 0;
        BOOL read = ReadFile(g_pipe, reinterpret_cast<uint8_t *>(message) + got, HOSTCOPY_MESSAGE_BYTES - got,
                             &n, nullptr);
        got += n;
        more = !read && GetLastError() == ERROR_MORE_DATA && got < HOSTCOPY_MESSAGE_BYTES;
        ok = (read || more) && (n > 0 || more);
    }
    CloseHandle(g_pipe);
    g_pipe = INVALID_HANDLE_VALUE;
    return ok && got == HOSTCOPY_MESSAGE_BYTES ? 0 : WOLT_HOSTCOPY_E_COMMS;
}

void WoltHostCopy_GetOps(WoltTechOps *ops)
{
    // Slots that are not assigned below stay null.
    memset(ops, 0, sizeof *ops);
    ops->setup = hc_setup;
    ops->afterSetup = hc_after_setup;
    ops->startCopy = hc_start;
    ops->throttle = hc_throttle;
    ops->query = hc_query;
    ops->selectTarget = hc_select_target;
    ops->abort = hc_abort;
    ops->errorText = hc_error_text;
    ops->pauseResume = hc_pause_resume;
    ops->serviceOptions = hc_service_options;
}
