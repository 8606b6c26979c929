// The manage-method operation of each command, and the option value block's
// release.
#include "zarvomt.h"
#include "zarvomt_keywords.h"
#include "zarvomt_usage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Translates a parsed command line into the operation number that the request carries in cmd, and
// releases the option values afterwards. ZarvomtOpForCommand looks up the command by its table
// position and, for set and update, lets the options present decide. Parsing must therefore come
// first, and ZarvomtFreeOptions after the last use of the values.
struct SetOperation {
    int option;
    uint32_t operation;
};

// The first present option of set decides its operation.
const SetOperation kSetOperations[] = {
    {ZOPT_PATH_LATENCY_MONITOR, 10},
    {ZOPT_PATH_LATENCY_THRESHOLD, 11},
    {ZOPT_PERSIST_PATH_INFO, 34},
    {ZOPT_PERIODIC_AUTORESTORE, 12},
    {ZOPT_REACTIVE_AUTORESTORE, 27},
    {ZOPT_POLICY, 13},
    {ZOPT_MODE, 15},
    {ZOPT_AUTOSTANDBY, 18},
    {ZOPT_PERFMON, 19},
    {ZOPT_AUTO_HOST_REGISTRATION, 32},
    {ZOPT_STREAMIO_THRESHOLD, 17},
    {ZOPT_PORT_DISABLE, 25},
    {ZOPT_PORT_MODE, 33},
    {ZOPT_LB_NON_RW_CMDS, 44},
    {ZOPT_APP_FINGER_PRINTING, 47},
    {ZOPT_DEVICE_PERF_TO_ARRAY_REPORT, 48},
    {ZOPT_DEV_INUSE_TO_ARRAY_REPORT, 49},
};

} // namespace

int ZarvomtOpForCommand(int index, qvmp_InBuf_t *inBuf)
{
    if (!inBuf) {
        fputs("ERROR: Internal error.\n\n", stderr);
        return 2;
    }
    inBuf->cmd = 0;
    const CliKeyword *table = CliKeywords();
    // index is a table position, not a command number. Out of range it yields 0, which ends in the
    // usage text and result 2.
    int id = (table && index >= 0 && index < zarvomtKeywordCount) ? table[index].commandId : 0;
    switch (id) {
    case ZCMD_CHECK:
        inBuf->cmd = 1;
        return 0;
    case ZCMD_REMOVE:
        inBuf->cmd = 7;
        return 0;
    case ZCMD_RESTORE:
        inBuf->cmd = 8;
        return 0;
    case ZCMD_LOAD:
        inBuf->cmd = 6;
        return 0;
    case ZCMD_SAVE:
        inBuf->cmd = 9;
        return 0;
    case ZCMD_UPDATE:
        // LUN names win when both options are present; with neither, cmd stays 0 and the result is
        // still 0.
        inBuf->cmd = ZarvomtOpt(ZOPT_LUN_NAMES) ? 16 : ZarvomtOpt(ZOPT_HOST_REGISTRATION) ? 45 : 0;
        return 0;
    case ZCMD_SET:
        // Table order settles ties: policy together with mode gives 13, not 15.
        for (const SetOperation &op : kSetOperations)
            if (ZarvomtOpt(op.option)) {
                inBuf->cmd = op.operation;
                break;
            }
        return 0;
    case ZCMD_DISPLAY:
    case ZCMD_VERSION:
    case ZCMD_SCSI:
    case ZCMD_DUMP:
    case ZCMD_HELP:
        return 0;
    default:
        ZarvomtPrint("%s\n", ZarvomtGeneralUsage);
        return 2;
    }
}

void ZarvomtFreeOptions(void)
{
    // The loop variable is a reference, so nulling it clears the slot itself and a repeated call
    // frees nothing twice.
    for (char *&text : zarvomtOptionValues.text) {
        free(text);
        text = nullptr;
    }
    memset(&zarvomtOptionValues, 0, sizeof zarvomtOptionValues);
}
