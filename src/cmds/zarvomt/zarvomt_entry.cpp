// The program entry and the dispatcher of zarvomt: parse, answer help,
// check and build the command's requests, bind the library, run the
// command, close the library, exit 0 or 1.
#include "mpapi_client.h"
#include "qv_loadsave.h"
#include "qvdisplay.h"
#include "zarvomt.h"
#include "zarvomt_audit.h"
#include "zarvomt_exec.h"
#include "zarvomt_keywords.h"
#include "zarvomt_requests.h"
#include "zarvomt_usage.h"

#include "oxav_mpapi/oxav_util.h"
#include "qvwin/windows.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

// Turns one command line into one library request and an exit code. ZarvomtMain resets the globals
// below, parses the keywords into the shared option store and answers help and version itself, so
// neither binds the library. The other commands go to ZarvomtDispatch, which fills three zeroed
// request records, connects, and hands them to run_command. Checks come before the connection, so
// a bad option costs no library call. The internal results (2, 4, 5, 7 and so on) only tell
// failures apart inside the program: finish receives 0 or 1.
int zarvomtOutputXmlMinor = 4;
char zarvomtProgramName[256];
// Stays -1 until a connection has succeeded and ZarvomtDispatch has derived it from the name the
// library reports.
int zarvomtOsCode = -1;
char zarvomtOsName[255];
OxavVersionInfo_t zarvomtLibVersion;
// Copied from the force option just before the executor runs; until then it doesn't reflect the
// command line.
int zarvomtForce;
int zarvomtDisableXml = 1;
int zarvomtDisablePmiXml = 1;
char *zarvomtStreamioThreshEnv;

namespace
{

// Joins the two 32-bit halves into one count of 100-nanosecond units since 1601, the form
// ZarvomtElapsed takes.
uint64_t system_time(void)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A switch that starts set and stays set only while its variable, when
// there is one, holds exactly "1".
void read_xml_switch(const char *variable, int *flag)
{
    // An unset variable leaves the flag as it was, while any text other than "1" clears it: "0",
    // "true" and an empty value all give 0.
    if (const char *value = getenv(variable))
        *flag = strcmp(value, "1") == 0;
}

// Maps a table row to its command id. The index may be -1 when no command was given; that and any
// index past the last row give 0, the id option rows carry too, so callers need no check of their
// own.
int command_id(int index)
{
    const CliKeyword *table = CliKeywords();
    return table && index >= 0 && index < zarvomtKeywordCount ? table[index].commandId : 0;
}

// Commands whose executors this build of the tool does not carry.
int not_carried(OxavLibError_t *error)
{
    return ZarvomtReportError(-2, MPAPI_ERR_NOT_SUPPORTED, nullptr, error);
}

// Must list the same commands as the cases of run_command: ZarvomtDispatch asks here before it
// connects, so a command missing from this list is refused without binding the library.
bool carried(int command)
{
    switch (command) {
    case ZCMD_DISPLAY:
    case ZCMD_SET:
    case ZCMD_RESTORE:
    case ZCMD_UPDATE:
    case ZCMD_REMOVE:
    case ZCMD_CHECK:
    case ZCMD_SCSI:
    case ZCMD_SAVE:
    case ZCMD_LOAD:
        return true;
    default:
        return false;
    }
}

// The load, then the LUN-name update through the manage method whatever
// the load gave; the load's result is the command's.
int run_load(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // Without file= the path is null, not an empty string.
    const char *file = ZarvomtOpt(ZOPT_FILE) ? ZarvomtOptText(ZOPT_FILE) : nullptr;
    int result = zarvomtLoad(file, 0, inBuf, error);
    qvmp_InBuf_t update;
    memset(&update, 0, sizeof update);
    update.cmd = ZARVOMT_LOAD_LUN_NAMES;
    update.optionMask = ZMASK_DISPATCHED;
    // The update gets a record of its own, so its failure can't overwrite what the load left in
    // the caller's record.
    OxavLibError_t scratch;
    memset(&scratch, 0, sizeof scratch);
    cmdManageMp(&update, &scratch);
    return result;
}

// Runs the command's executor once the library is bound.
int run_command(int command, ZarvomtDisplayReq *displayReq, qvmp_InBuf_t *inBuf, ZarvomtScsiReq *scsiReq,
                char **slot, OxavLibError_t *error)
{
    int result;
    switch (command) {
    case ZCMD_DISPLAY:
        return DisplayCommand(displayReq, slot, error);
    case ZCMD_SET:
        // Port mode is the one set operation with its own executor; the others share the manage
        // method.
        result = inBuf->cmd == ZOP_PORT_MODE ? cmdSetPortMode(inBuf, error) : cmdManageMp(inBuf, error);
        if (inBuf->cmd == ZOP_PERSIST_PATH_INFO && result == 0)
            ZarvomtPrint(
                "%s", "\nWARNING: Please run zarvomt save to persist Quorvanel settings in custom file \n\n");
        return result;
    case ZCMD_RESTORE:
    case ZCMD_UPDATE:
        return cmdManageMp(inBuf, error);
    case ZCMD_REMOVE:
        // Force is merged here and not while the request is built, since zarvomtForce is set only
        // after the connection.
        if (zarvomtForce)
            inBuf->optionMask |= ZMASK_FORCE;
        return cmdRemove(inBuf, error);
    case ZCMD_CHECK:
        if (zarvomtForce)
            inBuf->optionMask |= ZMASK_FORCE;
        if (ZarvomtOpt(ZOPT_RECONFIG))
            inBuf->optionMask |= ZMASK_RECONFIG;
        return cmdCheck(inBuf, error);
    case ZCMD_SCSI:
        return cmdScsi(scsiReq, error);
    case ZCMD_SAVE:
        return ZarvomtSave(ZarvomtOpt(ZOPT_FILE) ? ZarvomtOptText(ZOPT_FILE) : nullptr, inBuf, 0, error);
    case ZCMD_LOAD:
        return run_load(inBuf, error);
    default:
        return not_carried(error);
    }
}

// A failed library call: its message when the status carries one.
void report_status(const qvmp_StatusMsg_t &status, OxavLibError_t *error)
{
    // A status with text is reported under result 7; one without keeps its own errStatus and
    // passes no message.
    if (status.data[0])
        ZarvomtReportError(7, status.errNo, status.data, error);
    else
        ZarvomtReportError(status.errStatus, status.errNo, nullptr, error);
}

int finish(int code, char **slot)
{
    // Releases the option values, so nothing may read option text after this. Each return of
    // ZarvomtMain passes through here, whatever stage it reached.
    ZarvomtFreeOptions();
    free(*slot);
    *slot = nullptr;
    return code;
}

} // namespace

// Splits the difference of two system times into whole seconds and microseconds. Either output may
// be null. Both times must lie at or after the 1970 epoch, because the subtraction is unsigned.
void ZarvomtElapsed(uint64_t start, uint64_t end, int64_t *seconds, int64_t *microseconds)
{
    const uint64_t epoch = 116444736000000000ull;
    int64_t s = static_cast<int64_t>((end - epoch) / 10000000ull) -
                static_cast<int64_t>((start - epoch) / 10000000ull);
    // The epoch is a whole number of seconds, so the remainders can be taken without subtracting
    // it.
    int64_t us =
        static_cast<int64_t>((end % 10000000ull) / 10) - static_cast<int64_t>((start % 10000000ull) / 10);
    // Borrows a second when the fraction runs backwards. From 1.9 s to 2.1 s, s is 1 and us is
    // 100000 - 900000 = -800000; the borrow gives 0 s and 200000 us.
    if (us < 0) {
        us += 1000000;
        s -= 1;
    }
    if (seconds)
        *seconds = s;
    if (microseconds)
        *microseconds = us;
}

// Returns 0 or the first failure's code. It never closes the library; ZarvomtMain does that after
// every dispatch, failed or not.
int ZarvomtDispatch(OxavLibError_t *error, char **slot)
{
    if (!error || !slot) {
        fputs("ERROR: Internal error.\n\n", stderr);
        return 2;
    }
    int index = CliPresentCommand();
    if (index < 0) {
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, ZarvomtGeneralUsage, "zarvomt", __LINE__);
        fputs(ZarvomtGeneralUsage, stderr);
        return 5;
    }
    ZarvomtDisplayReq displayReq;
    qvmp_InBuf_t inBuf;
    ZarvomtScsiReq scsiReq;
    // The builders below fill only the parts their options concern, so the rest must start as
    // zero.
    memset(&displayReq, 0, sizeof displayReq);
    memset(&inBuf, 0, sizeof inBuf);
    memset(&scsiReq, 0, sizeof scsiReq);
    int result = ZarvomtOpForCommand(index, &inBuf);
    if (result != 0)
        return result;
    result = chkCmdOp(index, error);
    if (result != 0)
        return result;
    inBuf.optionMask |= ZMASK_DISPATCHED;
    // Holds the split list values. The scsi request keeps a pointer to its device name in here
    // instead of a copy, so the block must outlive run_command.
    auto *names =
        static_cast<char(*)[ZARVOMT_LIST_NAME_BYTES]>(calloc(ZARVOMT_LIST_NAMES, ZARVOMT_LIST_NAME_BYTES));
    if (!names) {
        ZarvomtFailWith(error, -2, MPAPI_ERR_NO_MEMORY, "ERROR: Insufficient memory.\n\n", "zarvomt",
                        __LINE__);
        return 2;
    }
    const int command = command_id(index);
    const bool lists =
        ZarvomtOpt(ZOPT_DEV) || ZarvomtOpt(ZOPT_HBA) || ZarvomtOpt(ZOPT_DEVFILE) || ZarvomtOpt(ZOPT_CLASS);
    // Chooses the base request. With no list and no cdb=, only display and set need one; cdb= goes
    // first to the splitter, and a list alone starts from an empty selection. For cdb= with dev=,
    // the command record is built here and the device is added by the last list step below.
    if (!lists && !ZarvomtOpt(ZOPT_CDB)) {
        if (command == ZCMD_DISPLAY)
            result = initDisplayReq(ZSEL_NONE, 0, nullptr, &displayReq, error);
        else if (command == ZCMD_SET)
            result = initSetReq(index, &inBuf, error);
    } else if (ZarvomtOpt(ZOPT_CDB)) {
        result = splitOptValue(index, ZSEL_CDB, names, &displayReq, &inBuf, &scsiReq, error);
    } else {
        result = initCmdReq(index, ZSEL_NONE, 0, nullptr, &displayReq, &inBuf, &scsiReq, error);
    }
    // The lists follow, each unless its value is "all" (every object).
    if (result == 0 && ZarvomtOpt(ZOPT_CLASS) && !zarvomtChecked.classAll)
        result = splitOptValue(index, ZSEL_CLASS, names, &displayReq, &inBuf, &scsiReq, error);
    if (result == 0 && ZarvomtOpt(ZOPT_HBA) && !zarvomtChecked.hbaAll)
        result = splitOptValue(index, ZSEL_HBA, names, &displayReq, &inBuf, &scsiReq, error);
    if (result == 0 && ZarvomtOpt(ZOPT_DEV) && !zarvomtChecked.devAll)
        result = splitOptValue(index, ZSEL_DEV, names, &displayReq, &inBuf, &scsiReq, error);
    // Comes after the option checks, so a faulty option is reported ahead of an unsupported
    // command.
    if (result == 0 && !carried(command))
        result = not_carried(error);
    if (result != 0) {
        free(names);
        return result;
    }
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    read_xml_switch("QVMT_DISABLE_XML", &zarvomtDisableXml);
    read_xml_switch("QVMT_DISABLE_PMIXML", &zarvomtDisablePmiXml);
    int context = 0;
    if (MpapiConnect(&context, &status, zarvomtProgramName) != 0) {
        report_status(status, error);
        free(names);
        return 2;
    }
    snprintf(zarvomtOsName, sizeof zarvomtOsName, "%s", status.operatingSystem);
    zarvomtLibVersion = status.version;
    zarvomtOsCode = ZarvomtOsType(zarvomtOsName);
    // With host= one more call must succeed before the command runs; the version it returns isn't
    // used.
    if (ZarvomtOpt(ZOPT_HOST)) {
        qvmp_pvtVersionInfo_t version;
        MpapiClientStatus(&status);
        if (MpapiGetVersionInfo(&version, &status) != 0) {
            report_status(status, error);
            free(names);
            return 2;
        }
    }
    // The executor must start with an empty slot; what it stores there is freed by finish.
    free(*slot);
    *slot = nullptr;
    zarvomtForce = ZarvomtOpt(ZOPT_FORCE);
    result = run_command(command, &displayReq, &inBuf, &scsiReq, slot, error);
    memset(names, 0, ZARVOMT_LIST_NAMES * ZARVOMT_LIST_NAME_BYTES);
    free(names);
    return result;
}

int ZarvomtMain(int argc, char **argv)
{
    zarvomtOutputXmlMinor = 4;
    ZarvomtKeywordsInit();
    memset(zarvomtOsName, 0, sizeof zarvomtOsName);
    memset(&zarvomtLibVersion, 0, sizeof zarvomtLibVersion);
    zarvomtOsCode = -1;
    cliPrintErrors = 0;
    if ((zarvomtStreamioThreshEnv = getenv("QVMT_LG_STREAMIO_THRESH")) != nullptr)
        for (char *p = zarvomtStreamioThreshEnv; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    ZarvomtReadDisplayEnv();
    // The program's file name: after the last path separator of its path.
    const char *path = argc > 0 && argv[0] ? argv[0] : "zarvomt";
    const char *cut = strrchr(path, '\\');
    if (!cut)
        cut = strrchr(path, '/');
    // Keeps the part after the separator: "C:\tools\zarvomt.exe" becomes "zarvomt.exe".
    // MpapiConnect is given this name, so it must be set before the dispatch.
    snprintf(zarvomtProgramName, sizeof zarvomtProgramName, "%s", cut ? cut + 1 : path);

    char *slot = nullptr;
    if (CliParseKeywords(argc, argv) != 0) {
        if (CliParseError.recorded)
            fputs(CliParseError.message, stderr);
        ZarvomtUsage(CliPresentCommand());
        return finish(1, &slot);
    }
    // A value that isn't a number, or is above 4, is ignored without a message and the default 4
    // stays.
    if (ZarvomtOpt(ZOPT_XML_MINOR)) {
        int32_t minor = 0;
        if (OxavUtilStrToInt(ZarvomtOptText(ZOPT_XML_MINOR), &minor) == OXAV_STRTOINT_OK && minor <= 4)
            zarvomtOutputXmlMinor = minor;
    }
    const CliKeyword *table = CliKeywords();
    // Relies on help being the first row of the keyword table.
    if (table[0].present) {
        // Ids 0 (options) and 1 (help itself) don't count as commands: "-h" alone leaves this
        // true, a command given with it makes it false.
        bool noCommand = true;
        for (const CliKeyword *e = table; e->name; ++e)
            if (e->present && e->commandId > 1)
                noCommand = false;
        return finish(ZarvomtHelp(noCommand) == 0 ? 0 : 1, &slot);
    }
    OxavLibError_t error;
    memset(&error, 0, sizeof error);
    int index = CliPresentCommand();
    // Version is checked and run here, so it is neither timed nor audited and opens no connection.
    if (command_id(index) == ZCMD_VERSION) {
        if (chkCmdOp(index, &error) != 0)
            return finish(1, &slot);
        return finish(cmdVersion() == 0 ? 0 : 1, &slot);
    }
    uint64_t start = system_time();
    int result = ZarvomtDispatch(&error, &slot);
    uint64_t end = system_time();
    int64_t seconds = 0, microseconds = 0;
    ZarvomtElapsed(start, end, &seconds, &microseconds);
    ZarvomtTrace("QVMT elapsed %lld.%06lld seconds\n", static_cast<long long>(seconds),
                 static_cast<long long>(microseconds));
    // The audit record is the last call before the binding closes; its
    // outcome never reaches the exit code.
    if (result == 0 && ZarvomtAuditedCommand(command_id(index)))
        ZarvomtAuditCommand(argc, argv, seconds, microseconds);
    // Runs after a failed dispatch too; the outcome of the close doesn't change the exit code.
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    MpapiLibraryClose(&status);
    return finish(result == 0 ? 0 : 1, &slot);
}
