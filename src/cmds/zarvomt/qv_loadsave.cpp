// The saved configuration: the persist clients, the save command, the load
// command with its lock file and notices, and the XML form's reader. The
// older line form's converter is in qv_loadsave_old.cpp.
#include "qv_loadsave.h"

#include "mpapi_client.h"
#include "zarvomt_helpers.h"

#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/oxav_util.h"
#include "qvwin/crtio.h"
#include "qvwin/windows.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// The pending error of the load in progress. zarvomtLoad clears it at the start, steps that fail
// but let the load go on set it, and a nonzero value at the end turns the result into -1.
uint32_t zarvomtLoadPending;

namespace
{

int g_xmlTraceCell; // OXAVXML_TRACE
int g_errCell;      // OXAVADM_ERR

// ---- the persist clients ------------------------------------------------------------------------

struct PersistCall {
    int32_t method;
    const char *command;
    // Element name of the sent and received record. The array-port functions take no such name, so
    // for kArrays this field is not passed on.
    const char *payload;
};

const PersistCall kVols = {9, "qvmp_pvtVols_PersistData", "pVolsPersistInfo"};
const PersistCall kArrays = {10, "qvmp_pvtArrPorts_PersistData_t", "arrayPorts_data"};
const PersistCall kExts = {11, "qvmp_pvtMp_ExtsPersistData_t", "AllExtsData"};
const PersistCall kGlobal = {12, "qvmp_pvtMp_GlobalPersistData_t", "pMpGlobalPersistData"};

// One untyped signature lets persist_call serve four record types. The compiler cannot check the
// pairing: the pointer handed over must be of the type that the chosen writer and reader cast to.
typedef int (*ListWriter)(MpapiXmlWriter *w, const PersistCall &call, const void *list);
typedef int (*ListReader)(MpapiXmlReader *r, const PersistCall &call, void *list);

// Writes the request (header, the sent list, both buffers), sends it and
// reads the reply's list and output buffer back. The client result.
int persist_call(const PersistCall &call, qvmp_InBuf_t *in, const void *sent, ListWriter write,
                 void *received, ListReader read, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiClientStatus(status);
    // The sent record is required even when the caller merely wants to read; ZarvomtSave passes
    // zeroed records for that.
    if (!in || !sent || !received || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The version is set before the header is written, because it is shared state that other calls
    // also change. 0.4 is the starting value given to the negotiation call.
    uint32_t major = 0, minor = 4;
    MpapiNegotiatedVersion(&major, &minor);
    QvXmlSetCurrentVersion(major, minor);
    qvmp_ConfigId_t zero;
    memset(&zero, 0, sizeof zero);
    MpapiXmlWriter *w = nullptr;
    // The chain stops at the first part that fails. The writer can still be null if the header
    // itself failed, hence the test before it is closed and its partial text freed.
    if (!qvmp_XmlCmdWriteHeader(&w, call.command, 0, status, &zero) || !write(w, call, sent) ||
        !qvmp_InBufStruct2Xml(w, in) || !qvmp_OutBufStruct2Xml(w, out)) {
        if (w) {
            size_t size = 0;
            char *text = nullptr;
            QvXmlWriterClose(&w, &size, &text);
            free(text);
        }
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(call.method, &w, call.command, &r, &reply, &statusWord, status);
    // A negative header means that there is no reply to read. A zero one still lets the parts
    // below be read, but makes the final result a failure through "ok && header".
    if (header < 0)
        return -1;
    qvmp_InBuf_t back;
    memset(&back, 0, sizeof back);
    qvmp_OutBuf_t results;
    memset(&results, 0, sizeof results);
    // Each reader is called before its result is combined with ok, so a failure in the list does
    // not keep the two buffers from being read. Putting ok first would skip them.
    int ok = read(r, call, received);
    ok = qvmp_InBufXml2Struct(r, &back) && ok;
    ok = qvmp_OutBufXml2Struct(r, &results) && ok;
    // The reply's copy of the request is dropped. The output buffer is handed over by plain
    // assignment, so its lists now belong to the caller, who must free them.
    qvmp_InBufFreeLists(&back);
    *out = results;
    return MpapiRequestFinish(&r, call.command, &reply, statusWord, ok && header, status);
}

int write_vols(MpapiXmlWriter *w, const PersistCall &call, const void *list)
{
    return qvmp_PvtVolsPersistDataStruct2Xml(w, call.payload,
                                             static_cast<const qvmp_pvtVols_PersistData_t *>(list));
}

int read_vols(MpapiXmlReader *r, const PersistCall &call, void *list)
{
    return qvmp_PvtVolsPersistDataXml2Struct(r, call.payload,
                                             static_cast<qvmp_pvtVols_PersistData_t *>(list));
}

// The array-port functions have a fixed form without an element name, so the call description goes
// unused here and in read_arrays.
int write_arrays(MpapiXmlWriter *w, const PersistCall &, const void *list)
{
    return qvmp_PvtArrPortsPersistDataStruct2Xml(w,
                                                 static_cast<const qvmp_pvtArrPorts_PersistData_t *>(list));
}

int read_arrays(MpapiXmlReader *r, const PersistCall &, void *list)
{
    return qvmp_PvtArrPortsPersistDataXml2Struct(r, static_cast<qvmp_pvtArrPorts_PersistData_t *>(list));
}

int write_exts(MpapiXmlWriter *w, const PersistCall &call, const void *list)
{
    return qvmp_PvtMpExtsPersistDataStruct2Xml(w, call.payload,
                                               static_cast<const qvmp_pvtMp_ExtsPersistData_t *>(list));
}

int read_exts(MpapiXmlReader *r, const PersistCall &call, void *list)
{
    return qvmp_PvtMpExtsPersistDataXml2Struct(r, call.payload,
                                               static_cast<qvmp_pvtMp_ExtsPersistData_t *>(list));
}

int write_global(MpapiXmlWriter *w, const PersistCall &call, const void *record)
{
    return qvmp_PvtMpGlobalPersistDataStruct2Xml(w, call.payload,
                                                 static_cast<const qvmp_pvtMp_GlobalPersistData_t *>(record));
}

int read_global(MpapiXmlReader *r, const PersistCall &call, void *record)
{
    return qvmp_PvtMpGlobalPersistDataXml2Struct(r, call.payload,
                                                 static_cast<qvmp_pvtMp_GlobalPersistData_t *>(record));
}

// Frees the one array and resets the pair, so a second call or a call on a zeroed list does
// nothing.
void free_exts(qvmp_pvtMp_ExtsPersistData_t *list)
{
    free(list->exts);
    list->exts = nullptr;
    list->nExts = 0;
}

// A failed request's status into the error record: its text, or the text
// of its status and number.
void record_status(const qvmp_StatusMsg_t &status, OxavLibError_t *error)
{
    ZarvomtSetError(error, -2, status.errNo, status.data, "qv_loadsave", __LINE__);
}

// ---- save ----------------------------------------------------------------------------------------

void report_cannot_write(const char *name, OxavLibError_t *error)
{
    // The fixed words take 16 characters and the terminator one, which leaves 63 characters of the
    // name.
    char text[80];
    // A longer name is cut: the error record holds no more.
    if (snprintf(text, sizeof text, "Cannot write to %s", name) >= static_cast<int>(sizeof text))
        text[sizeof text - 1] = '\0';
    ZarvomtReportError(9, MPAPI_ERR_FILE_WRITE, text, error);
}

// Maps the system error of the failed rename to the library's numbers; errors without a case of
// their own become the internal one.
uint32_t rename_error(DWORD error)
{
    if (error == ERROR_FILE_NOT_FOUND)
        return MPAPI_ERR_CANNOT_OPEN;
    if (error == ERROR_ACCESS_DENIED)
        return MPAPI_ERR_ACCESS_DENIED;
    return MPAPI_ERR_INTERNAL;
}

// The document of the four sections in the negotiated version; the text
// (freed with free) or null.
char *save_document(const qvmp_pvtVols_PersistData_t &vols, const qvmp_pvtArrPorts_PersistData_t &arrays,
                    const qvmp_pvtMp_ExtsPersistData_t &exts, const qvmp_pvtMp_GlobalPersistData_t &global,
                    bool *started)
{
    uint32_t major = 0, minor = 4;
    MpapiNegotiatedVersion(&major, &minor);
    QvXmlSetCurrentVersion(major, minor);
    MpapiXmlWriter *w = nullptr;
    *started = QvXmlWriterOpen(&w) != 0;
    // The flag tells the caller that the writer never opened, which it reports differently from a
    // document that failed later. Both cases return null.
    if (!*started)
        return nullptr;
    // These section names are the ones zarvomtLoadXml looks for; changing one here makes saved
    // files unreadable there.
    int ok = qvmp_PvtVolsPersistDataStruct2Xml(w, "volumes_data", &vols) &&
             qvmp_PvtArrPortsPersistDataStruct2Xml(w, &arrays) &&
             qvmp_PvtMpExtsPersistDataStruct2Xml(w, "extensions_data", &exts) &&
             qvmp_PvtMpGlobalPersistDataStruct2Xml(w, "global_data", &global);
    size_t size = 0;
    char *text = nullptr;
    // The close comes first in the test, so the writer is released even when a section failed.
    // Whatever text it gave is then dropped.
    if (!QvXmlWriterClose(&w, &size, &text) || !ok) {
        free(text);
        return nullptr;
    }
    return text;
}

// ---- load: the lock file ------------------------------------------------------------------------

struct LoadLock {
    HANDLE file;
    char name[ZARVOMT_LOAD_NAME_BYTES + 8];
    // Set by take_lock after the file has passed its check and cleared by drop_lock. It tells
    // zarvomtLoad whether file and name stand for a lock that must be given back.
    bool held;
};

// Two handles are the same file when the volume serial and both halves of the file index agree. If
// either query fails the answer is no, and the unfilled record is not read.
bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// Opens (creating it when absent) and locks the lock file, waiting. The
// load that held it deletes it while still locked: a waiter that then gets
// the lock of the deleted file opens the name again, so that two loads
// never hold locks on two files of one name.
bool take_lock(LoadLock *lock)
{
    // A round is repeated only when the locked file is no longer the one under the name. After
    // 1000 such rounds the load gives up; an open or lock error ends it at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        HANDLE file =
            CreateFileA(lock->name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        OVERLAPPED at{};
        // Without the flag for failing immediately, this call blocks until the current holder lets
        // go.
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, ZARVOMT_LOCK_BYTES, 0, &at)) {
            CloseHandle(file);
            return false;
        }
        // Opens the name a second time without creating it, to compare what the name means now
        // with what was locked. A missing file counts as not current.
        HANDLE named = CreateFileA(lock->name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool current = named != INVALID_HANDLE_VALUE && same_file(file, named);
        if (named != INVALID_HANDLE_VALUE)
            CloseHandle(named);
        // The handle stays open in the lock record, since closing it would release the lock. On
        // the other path both the lock and the handle are given up before the next try.
        if (current) {
            lock->file = file;
            lock->held = true;
            return true;
        }
        UnlockFileEx(file, 0, ZARVOMT_LOCK_BYTES, 0, &at);
        CloseHandle(file);
    }
    return false;
}

// Deletes the lock file while it is still locked, then unlocks and closes.
void drop_lock(LoadLock *lock)
{
    if (!lock->held) {
        OxavUtilTracePrint("OXAVADM_ERR", &g_errCell, "Unlock error");
        return;
    }
    // The order matters: while the lock is held no other load can have passed its check on this
    // file. Deleting after the unlock could remove a file that another load has just locked.
    DeleteFileA(lock->name);
    OVERLAPPED at{};
    // A range that is already unlocked counts as success; the wish was to have no lock left.
    bool unlocked =
        UnlockFileEx(lock->file, 0, ZARVOMT_LOCK_BYTES, 0, &at) || GetLastError() == ERROR_NOT_LOCKED;
    // The handle is closed even when the unlock failed, because it is evaluated first. Errors are
    // only traced, and the lock counts as dropped either way.
    if (!CloseHandle(lock->file) || !unlocked)
        OxavUtilTracePrint("OXAVADM_ERR", &g_errCell, "Unlock error");
    lock->held = false;
}

// The command-status notice (method 20) of the load's start (1) or end (2).
int send_notice(uint32_t word, qvmp_StatusMsg_t *status)
{
    qvmp_pvtMp_CmdStatus_t notice = {QVMP_PVT_CMD_CONFIG_LOAD, word};
    return MpapiSetPvtOption(&notice, status);
}

// The whole file as a zero-terminated text (freed with free), or null.
char *read_whole(const char *name, uint32_t *length)
{
    QvFileMapping *mapping = nullptr;
    void *base = nullptr;
    if (MapFileReadOnly(name, &mapping, &base, length) != 0)
        return nullptr;
    // One extra byte holds the terminator, so that text functions can run on contents that the
    // mapping does not terminate.
    char *text = static_cast<char *>(malloc(*length + 1u));
    if (text) {
        memcpy(text, base, *length);
        text[*length] = '\0';
    }
    // Reached also when the allocation failed, so the view, the file handle and the record are
    // released on both paths.
    UnmapViewOfFile(base);
    CloseHandle(mapping->file);
    free(mapping);
    return text;
}

bool file_exists(const char *name)
{
    struct _stat st;
    return _stat(name, &st) == 0;
}

// The file the load reads: the given one (quotes and forward slashes
// mended) or the default XML file, else the older one. 0, or 2 with the
// message printed.
int choose_file(const char *given, char *name, OxavLibError_t *error)
{
    char text[256 + ZARVOMT_LOAD_NAME_BYTES];
    if (given) {
        if (!file_exists(given)) {
            // Saved at once, because the formatting that follows may change errno.
            int number = errno;
            snprintf(text, sizeof text, "ERROR: file \"%s\" does not exist or cannot be opened.\n\n", given);
            ZarvomtFailWith(error, -1, static_cast<uint32_t>(number), text, "qv_loadsave", __LINE__);
            return 2;
        }
        snprintf(name, ZARVOMT_LOAD_NAME_BYTES, "%s", given);
        size_t length = strlen(name);
        // For "ab" in quotes the length is 4: two characters move to the front and the terminator
        // goes to index 2. A name of two quotes alone becomes empty, which zarvomtLoad turns into
        // a pending error.
        if (length > 1 && name[0] == '"' && name[length - 1] == '"') {
            if (length <= 2) {
                name[0] = '\0';
            } else {
                memmove(name, name + 1, length - 2);
                name[length - 2] = '\0';
            }
        }
        for (char *p = name; *p; ++p)
            if (*p == '/')
                *p = '\\';
        length = strlen(name);
        if (length > 3 && name[length - 1] == '\\')
            name[length - 1] = '\0';
        return 0;
    }
    char common[300];
    memset(common, 0, sizeof common);
    if (OxavGetCommonDir(common)) {
        const char *files[] = {ZARVOMT_SAVE_FILE, ZARVOMT_OLD_SAVE_FILE};
        for (const char *file : files) {
            // A joined name that would not fit with its terminator is passed over, so a cut name
            // is never tested or opened.
            if (strlen(common) + strlen(file) >= ZARVOMT_LOAD_NAME_BYTES)
                continue;
            snprintf(name, ZARVOMT_LOAD_NAME_BYTES, "%s%s", common, file);
            if (file_exists(name))
                return 0;
        }
    }
    int number = errno;
    ZarvomtFailWith(error, -1, static_cast<uint32_t>(number),
                    "ERROR: default configuration file does not exist or cannot be opened.\n\n",
                    "qv_loadsave", __LINE__);
    return 2;
}

// The XML form's class rule: with a global switch of 0 or 1 the Kalderion
// class registers always and the three Vortagen-family classes follow it.
void apply_host_reg_rule(uint32_t global, qvmp_pvtMp_ExtsPersistData_t *exts)
{
    // Values above 1 leave the list as the file gave it. With 0, "kald" becomes 1 and the three
    // others 0; with 1 all four become 1. Classes with other names keep their value in both cases.
    if (global > 1)
        return;
    for (uint32_t i = 0; i < exts->nExts; ++i) {
        qvmp_pvtMp_ExtPersistData_t &e = exts->exts[i];
        if (strcmp(e.lamName, "kald") == 0)
            e.bAutoHostRegistrationEnable = 1;
        else if (strcmp(e.lamName, "vortagen") == 0 || strcmp(e.lamName, "quend") == 0 ||
                 strcmp(e.lamName, "zep") == 0)
            e.bAutoHostRegistrationEnable = global;
    }
}

// Clearing after the free lets one buffer serve several requests in a row, and makes it harmless
// to free it again.
void free_output(qvmp_OutBuf_t *out)
{
    qvmp_OutBufFreeLists(out);
    memset(out, 0, sizeof *out);
}

// The trace lines of one XML-form request: after it, and after its failure.
struct RequestTrace {
    // Format takes the result, the status and the error number, in that order; the failure format
    // takes the status text. after_request passes exactly these arguments, so new formats must
    // match.
    const char *after;
    const char *failed;
};
const RequestTrace kGlobalTrace = {"QVMT process xml, prvt GlobalString persist data err stat %d.%x %x\n",
                                   "QVMT prvt GlobalString persist data err str %s\n"};
const RequestTrace kVolTrace = {"QVMT process xml, prvt vol persist data err stat %d.%x %x\n",
                                "QVMT prvt vol persist data err str %s\n"};
const RequestTrace kArrayTrace = {"QVMT process xml, prvt arrayPort persist data err stat %d.%x %x\n",
                                  "QVMT prvt arrayPort persist data err str %s\n"};
const RequestTrace kExtTrace = {"QVMT process xml, prvt MpExt persist data err stat %d.%x %x\n",
                                "QVMT prvt MpExt persist data err str %s\n"};

// One request's trace lines and, after a failure, its status in the error
// record and the pending error.
void after_request(const RequestTrace &trace, int result, const qvmp_StatusMsg_t &status,
                   OxavLibError_t *error)
{
    ZarvomtTrace(trace.after, result, static_cast<unsigned>(status.errStatus), status.errNo);
    if (result == 0)
        return;
    ZarvomtTrace(trace.failed, status.data);
    record_status(status, error);
    // The failure is noted but not returned, so zarvomtLoadXml can go on with the next section
    // while the load as a whole still ends as failed.
    zarvomtLoadPending = MPAPI_ERR_INTERNAL;
}

} // namespace

// ---- the persist clients --------------------------------------------------------------------------

int ZarvomtVolsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtVols_PersistData_t *sent,
                          qvmp_pvtVols_PersistData_t *received, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    return persist_call(kVols, in, sent, write_vols, received, read_vols, out, status);
}

int ZarvomtArrPortsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtArrPorts_PersistData_t *sent,
                              qvmp_pvtArrPorts_PersistData_t *received, qvmp_OutBuf_t *out,
                              qvmp_StatusMsg_t *status)
{
    return persist_call(kArrays, in, sent, write_arrays, received, read_arrays, out, status);
}

int ZarvomtExtsPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtMp_ExtsPersistData_t *sent,
                          qvmp_pvtMp_ExtsPersistData_t *received, qvmp_OutBuf_t *out,
                          qvmp_StatusMsg_t *status)
{
    return persist_call(kExts, in, sent, write_exts, received, read_exts, out, status);
}

int ZarvomtGlobalPersistCmd(qvmp_InBuf_t *in, const qvmp_pvtMp_GlobalPersistData_t *sent,
                            qvmp_pvtMp_GlobalPersistData_t *received, qvmp_OutBuf_t *out,
                            qvmp_StatusMsg_t *status)
{
    return persist_call(kGlobal, in, sent, write_global, received, read_global, out, status);
}

// ---- save ------------------------------------------------------------------------------------------

int ZarvomtSave(const char *fileName, qvmp_InBuf_t *inBuf, uint64_t, OxavLibError_t *error)
{
    // Fetches the four records from the library, writes them to a temporary file beside the target
    // and renames it over the target. Until the rename the old file is untouched, so a failure
    // before it costs nothing already saved. Returns 0, 2 after a failure, or -1 without an error
    // record.
    if (!error)
        return -1;
    if (!inBuf) {
        ZarvomtFailWith(error, -2, MPAPI_ERR_INVALID_ARG, "ERROR: Internal error.\n\n", "qv_loadsave",
                        __LINE__);
        return 2;
    }
    char name[ZARVOMT_LOAD_NAME_BYTES];
    if (fileName) {
        if (strlen(fileName) > ZARVOMT_SAVE_NAME_MAX)
            return 2;
        snprintf(name, sizeof name, "%s", fileName);
    } else {
        char common[300];
        memset(common, 0, sizeof common);
        if (!OxavGetCommonDir(common) || strlen(common) + strlen(ZARVOMT_SAVE_FILE) > ZARVOMT_SAVE_NAME_MAX)
            return 2;
        snprintf(name, sizeof name, "%s%s", common, ZARVOMT_SAVE_FILE);
    }
    // Unique to this process and created exclusively: two saves never write
    // one temporary file, and the rename moves only what this save wrote.
    char temporary[ZARVOMT_LOAD_NAME_BYTES + 32];
    // Process id 4660 gives the ending ".1234.tmp". With eight hex digits the ending takes 13
    // characters, well inside the 32 added to the array.
    snprintf(temporary, sizeof temporary, "%s.%x.tmp", name, static_cast<unsigned>(getpid()));

    // All start zeroed: the empty ones are sent so that the library's answer fills the others, and
    // the frees at the end work on records that no request reached.
    qvmp_pvtVols_PersistData_t vols{}, noVols{};
    qvmp_pvtArrPorts_PersistData_t arrays{}, noArrays{};
    qvmp_pvtMp_ExtsPersistData_t exts{}, noExts{};
    qvmp_pvtMp_GlobalPersistData_t global{}, noGlobal{};
    qvmp_OutBuf_t outs[4];
    memset(outs, 0, sizeof outs);
    qvmp_InBuf_t request;
    memset(&request, 0, sizeof request);
    // The volume, extension and global requests carry just the command from the caller's buffer,
    // without its lists. The array-port request below gets the caller's buffer itself.
    request.cmd = inBuf->cmd;
    qvmp_StatusMsg_t status;
    int result = ZarvomtVolsPersistCmd(&request, &noVols, &vols, &outs[0], &status);
    // Each request runs only if the one before succeeded, so status still describes the first
    // failure when it is reported below.
    if (result == 0)
        result = ZarvomtArrPortsPersistCmd(inBuf, &noArrays, &arrays, &outs[1], &status);
    if (result == 0)
        result = ZarvomtExtsPersistCmd(&request, &noExts, &exts, &outs[2], &status);
    if (result == 0)
        result = ZarvomtGlobalPersistCmd(&request, &noGlobal, &global, &outs[3], &status);
    int code = 0;
    if (result != 0) {
        if (status.data[0])
            ZarvomtReportError(7, status.errNo, status.data, error);
        else
            ZarvomtReportError(status.errStatus, status.errNo, nullptr, error);
        code = 2;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (code == 0) {
        // Exclusive creation fails if the name exists. The handle's value is also the later sign
        // that this save made the file, which is why it is not reset after the close.
        file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        bool started = false;
        char *text =
            file == INVALID_HANDLE_VALUE ? nullptr : save_document(vols, arrays, exts, global, &started);
        // If the file or the writer could not be opened, the message names the target the user
        // asked for; a failure further on names the temporary file.
        if (file == INVALID_HANDLE_VALUE || !started) {
            report_cannot_write(name, error);
            code = 2;
        } else {
            DWORD length = text ? static_cast<DWORD>(strlen(text)) : 0, written = 0;
            // A short write counts as a failure, since the rename would otherwise put a cut
            // document in place of a good one.
            if (!text || !WriteFile(file, text, length, &written, nullptr) || written != length) {
                report_cannot_write(temporary, error);
                code = 2;
            }
        }
        free(text);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    // The handle has been closed by now. Write-through makes the call wait until the move has
    // reached the disk.
    if (code == 0 && !MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ZarvomtReportError(-2, rename_error(GetLastError()), nullptr, error);
        code = 2;
    }
    // A failed save leaves no temporary file of its own behind.
    if (code != 0 && file != INVALID_HANDLE_VALUE)
        DeleteFileA(temporary);
    // Reached on success and failure alike, once the requests have begun; new early returns above
    // must not skip it.
    qvmp_PvtVolsPersistDataFree(&vols);
    qvmp_PvtArrPortsPersistDataFree(&arrays);
    free_exts(&exts);
    for (qvmp_OutBuf_t &out : outs)
        free_output(&out);
    return code;
}

// ---- load ------------------------------------------------------------------------------------------

int zarvomtLoadXml(const char *fileName, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // Applies a saved XML file in four steps: global settings, volumes, array ports, extensions. A
    // section that cannot be read ends the work with 2. A refused request for one of the first
    // three only sets zarvomtLoadPending and the next step still runs.
    if (!fileName || !inBuf) {
        ZarvomtTrace("QVMT process xml - Bad Inputs\n");
        ZarvomtSetError(error, -2, MPAPI_ERR_INVALID_ARG, "", "qv_loadsave", __LINE__);
        return 4;
    }
    uint32_t length = 0;
    char *text = read_whole(fileName, &length);
    MpapiXmlReader *r = nullptr;
    // The reader works on this text, so the text must live until the reader has been freed at the
    // end.
    if (!text || !QvXmlReaderOpen(&r, text)) {
        free(text);
        ZarvomtTrace("QVMT process xml - xml read init failed \n");
        ZarvomtSetError(error, -2, MPAPI_ERR_NOT_INITIALIZED, "", "qv_loadsave", __LINE__);
        return 2;
    }
    uint32_t fileMajor = 0, fileMinor = 0;
    QvXmlGetInterfaceVersion(r, &fileMajor, &fileMinor);
    OxavUtilTracePrint("OXAVXML_TRACE", &g_xmlTraceCell, "QVXML Stream: MajorVer %u MinorVer %u\n", fileMajor,
                       fileMinor);
    // Items are read in this run's dialect, whatever the file names.
    uint32_t major = 0, minor = 4;
    MpapiNegotiatedVersion(&major, &minor);
    QvXmlSetCurrentVersion(major, minor);

    int code = 0;
    qvmp_StatusMsg_t status;
    qvmp_OutBuf_t out{};
    // Global settings: the library's current record, then the file's on top.
    qvmp_InBuf_t readIn{};
    // This first request sends an empty record and fetches the current one into global. Settings
    // that the file does not mention can then keep their present values when the file's section is
    // read over it.
    readIn.cmd = 9;
    qvmp_pvtMp_GlobalPersistData_t global{}, none{}, back{};
    int result = ZarvomtGlobalPersistCmd(&readIn, &none, &global, &out, &status);
    free_output(&out);
    // The file's record still goes on top of what could be read.
    if (result != 0) {
        record_status(status, error);
        zarvomtLoadPending = MPAPI_ERR_INTERNAL;
    }
    // Taken first although save_document writes it last: the extension step below needs
    // bAutoHostRegEnable from the merged record.
    if (!qvmp_PvtMpGlobalPersistDataXml2Struct(r, "global_data", &global)) {
        ZarvomtTrace("QVMT process xml - read pvt GlobalString failed\n");
        ZarvomtSetError(error, -2, MPAPI_ERR_FILE_WRITE, "", "qv_loadsave", __LINE__);
        code = 2;
    }
    if (code == 0) {
        // Sends the merged record. The library's answer goes to a separate one, so global keeps
        // the values that apply_host_reg_rule reads later.
        result = ZarvomtGlobalPersistCmd(inBuf, &global, &back, &out, &status);
        free_output(&out);
        after_request(kGlobalTrace, result, status, error);
    }

    // Declared outside the condition and zeroed, so that the frees below are valid even when an
    // earlier section failed and this step is skipped.
    qvmp_pvtVols_PersistData_t vols{}, volsBack{};
    if (code == 0 && !qvmp_PvtVolsPersistDataXml2Struct(r, "volumes_data", &vols)) {
        ZarvomtTrace("QVMT process xml - read pvt vols failed\n");
        ZarvomtSetError(error, -2, MPAPI_ERR_FILE_WRITE, "", "qv_loadsave", __LINE__);
        code = 2;
    }
    if (code == 0) {
        result = ZarvomtVolsPersistCmd(inBuf, &vols, &volsBack, &out, &status);
        after_request(kVolTrace, result, status, error);
        bool warned = false;
        // The library can refuse single volumes, so each entry with an error prints its own text,
        // after one common warning. The buffer is freed after this loop because the texts are in
        // it. If no reply came, pStatus is still null.
        for (uint32_t i = 0; out.pStatus && i < out.numStatus; ++i) {
            if (out.pStatus[i].errStatus == 0)
                continue;
            if (!warned)
                ZarvomtPrint(
                    "Warning:Error occurred loading saved driver state from file %s\nLoading continues "
                    "...\n",
                    fileName);
            warned = true;
            ZarvomtPrint("%s\n", out.pStatus[i].data);
        }
        free_output(&out);
    }
    qvmp_PvtVolsPersistDataFree(&vols);
    qvmp_PvtVolsPersistDataFree(&volsBack);

    qvmp_pvtArrPorts_PersistData_t arrays{}, arraysBack{};
    if (code == 0 && !qvmp_PvtArrPortsPersistDataXml2Struct(r, &arrays)) {
        ZarvomtTrace("QVMT process xml - read pvt arrayPorts failed\n");
        ZarvomtSetError(error, -2, MPAPI_ERR_FILE_WRITE, "", "qv_loadsave", __LINE__);
        code = 2;
    }
    if (code == 0) {
        result = ZarvomtArrPortsPersistCmd(inBuf, &arrays, &arraysBack, &out, &status);
        free_output(&out);
        after_request(kArrayTrace, result, status, error);
    }
    qvmp_PvtArrPortsPersistDataFree(&arrays);
    qvmp_PvtArrPortsPersistDataFree(&arraysBack);

    qvmp_pvtMp_ExtsPersistData_t exts{}, extsBack{};
    if (code == 0 && !qvmp_PvtMpExtsPersistDataXml2Struct(r, "extensions_data", &exts)) {
        ZarvomtTrace("QVMT process xml - read pvt MpExts failed\n");
        ZarvomtSetError(error, -2, MPAPI_ERR_FILE_WRITE, "", "qv_loadsave", __LINE__);
        code = 2;
    }
    if (code == 0) {
        // Must come between reading the list and sending it, as it overwrites the registration
        // flags that the file gave.
        apply_host_reg_rule(global.bAutoHostRegEnable, &exts);
        result = ZarvomtExtsPersistCmd(inBuf, &exts, &extsBack, &out, &status);
        free_output(&out);
        after_request(kExtTrace, result, status, error);
        // Here a refused request does change the result, unlike in the three steps before, so
        // zarvomtLoad also prints its message about the custom file.
        code = result == 0 ? 0 : 2;
    }
    free_exts(&exts);
    free_exts(&extsBack);
    QvXmlReaderFree(&r);
    free(text);
    return code;
}

int zarvomtLoad(const char *fileName, int skipLock, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // Runs a whole load: choose the file, take the lock, send the start notice, apply the file,
    // send the end notice, drop the lock. Returns 0, 2 if no file was found or the start notice
    // failed, -1 for a pending error, or the internal error number if the end notice failed.
    if (!error)
        return 2;
    memset(error, 0, sizeof *error);
    // Cleared for each load, since the value is global and one left from an earlier load would
    // make this one fail.
    zarvomtLoadPending = 0;
    char name[ZARVOMT_LOAD_NAME_BYTES];
    memset(name, 0, sizeof name);
    int chosen = choose_file(fileName, name, error);
    if (chosen != 0)
        return chosen;
    LoadLock lock;
    memset(&lock, 0, sizeof lock);
    // The zero left by memset is not the platform's mark for a missing file handle, so the field
    // is set explicitly.
    lock.file = INVALID_HANDLE_VALUE;
    if (!skipLock) {
        if (!name[0]) {
            zarvomtLoadPending = MPAPI_ERR_INTERNAL;
        } else if (strlen(name) + 5 > ZARVOMT_LOAD_NAME_BYTES) {
            zarvomtLoadPending = MPAPI_ERR_OUT_OF_RANGE;
        } else {
            snprintf(lock.name, sizeof lock.name, "%s.lock", name);
            // A failed lock does not return here. It leaves held false, so the file is not
            // applied, and the pending error decides the result.
            if (!take_lock(&lock)) {
                char text[ZARVOMT_LOAD_NAME_BYTES + 64];
                snprintf(text, sizeof text, "ERROR: Cannot obtain lock on \"%s\"\n\n", name);
                ZarvomtFailWith(error, -2, MPAPI_ERR_LOCK_VIOLATION, text, "qv_loadsave", __LINE__);
                zarvomtLoadPending = MPAPI_ERR_LOCK_VIOLATION;
            }
        }
    }
    qvmp_StatusMsg_t status;
    // The file is read only under the lock, or when the caller asked to go without one.
    if (lock.held || skipLock) {
        int sent = send_notice(1, &status);
        if (sent != 0) {
            ZarvomtTrace("QVMT Send prvt oxav core comamnd status %d.%x %x\n", sent,
                         static_cast<unsigned>(status.errStatus), status.errNo);
            record_status(status, error);
            // This early return must give the lock back itself; otherwise the lock file would stay
            // behind and the handle stay open.
            if (lock.held)
                drop_lock(&lock);
            return 2;
        }
        uint32_t length = 0;
        char *text = read_whole(name, &length);
        // A bounded, terminated copy of the file's beginning, used only to tell the two forms
        // apart.
        char first[1024];
        memset(first, 0, sizeof first);
        if (text)
            snprintf(first, sizeof first, "%.1023s", text);
        // Six characters are compared, including the blank after "xml" and without regard to case.
        // Anything before them, even an empty line, sends the file to the older form's converter.
        if (text && strncasecmp(first, "<?xml ", 6) == 0) {
            // The XML reader is given the name and maps the file again itself, while the older
            // form works on the text already in memory.
            if (zarvomtLoadXml(name, inBuf, error) != 0) {
                char message[ZARVOMT_LOAD_NAME_BYTES + 64];
                snprintf(message, sizeof message, "ERROR: Invalid or corrupted custom file \"%s\"\n\n", name);
                ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, message, "qv_loadsave", __LINE__);
                zarvomtLoadPending = MPAPI_ERR_INTERNAL;
            }
        } else if (!text) {
            ZarvomtFailWith(error, -2, MPAPI_ERR_FILE_WRITE, "ERROR: Configuration file IO failure\n\n",
                            "qv_loadsave", __LINE__);
            zarvomtLoadPending = MPAPI_ERR_FILE_WRITE;
        } else {
            zarvomtLoadOldText(text, inBuf, error);
        }
        free(text);
    }
    // Sent after failures in applying the file too, so that a start notice is followed by an end
    // notice.
    int sent = send_notice(2, &status);
    if (sent != 0) {
        ZarvomtTrace("QVMT Send prvt oxav core comamnd status %d.%x %x\n", sent,
                     static_cast<unsigned>(status.errStatus), status.errNo);
        record_status(status, error);
        if (lock.held)
            drop_lock(&lock);
        return static_cast<int>(MPAPI_ERR_INTERNAL);
    }
    // When the lock could not be taken, drop_lock finds held false and just writes a trace line.
    if (!skipLock)
        drop_lock(&lock);
    // Errors noted along the way, including those in the XML steps that went on after a refused
    // request, surface here as -1.
    return zarvomtLoadPending ? -1 : 0;
}
