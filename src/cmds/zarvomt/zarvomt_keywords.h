// The keywords of zarvomt: command and option numbers, the option value
// block the parser fills, and the keyword table.
#pragma once

#include "cli_parse.h"

#include <stdint.h>

// Command numbers (commandId of the table).
enum ZarvomtCommand {
    ZCMD_HELP = 1,
    ZCMD_DISPLAY = 2,
    ZCMD_VERSION = 3,
    ZCMD_SET = 5,
    ZCMD_RESTORE = 9,
    ZCMD_REMOVE = 10,
    ZCMD_CHECK = 11,
    ZCMD_UPDATE = 12,
    ZCMD_SCSI = 13,
    ZCMD_DUMP = 17,
    ZCMD_LOAD = 23,
    ZCMD_SAVE = 24,
    ZCMD_ADD_GENERIC_ARRAY = 29,
    ZCMD_REMOVE_GENERIC_ARRAY = 30,
    ZCMD_DISPLAY_GENERIC_ARRAY = 31,
};

// Option numbers (optionId of the table).
enum ZarvomtOption {
    ZOPT_LATENCY = 1,
    ZOPT_OPTIONS = 2,
    ZOPT_BUS = 3,
    ZOPT_PORTS = 4,
    ZOPT_FORCE = 5,
    ZOPT_LUN_NAMES = 6,
    ZOPT_WIDE = 7,
    ZOPT_DEV = 8,
    ZOPT_HBA = 9,
    ZOPT_DEVFILE = 10,
    ZOPT_CLASS = 11,
    ZOPT_VERBOSE = 12,
    ZOPT_HOST = 13,
    ZOPT_PORT = 14,
    ZOPT_PATH_LATENCY_MONITOR = 15,
    ZOPT_PATH_LATENCY_THRESHOLD = 16,
    ZOPT_PERSIST_PATH_INFO = 17,
    ZOPT_POLICY = 18,
    ZOPT_PERIODIC_AUTORESTORE = 19,
    ZOPT_MODE = 20,
    ZOPT_EVERY = 21,
    ZOPT_WIDTH = 22,
    ZOPT_USERNAME = 28,
    ZOPT_PASSWORD = 29,
    ZOPT_HOST_FILE = 30,
    ZOPT_MODULE_NAME = 31,
    ZOPT_MASK_INDEX = 32,
    ZOPT_LOG_MASK = 33,
    ZOPT_NOTIFY_MASK = 34,
    ZOPT_LOG_LEVEL = 35,
    ZOPT_PASSPHRASE = 36,
    ZOPT_NEW_PASSPHRASE = 37,
    ZOPT_CIM_OP = 38,
    ZOPT_CIM_NS = 39,
    ZOPT_CIM_CN = 40,
    ZOPT_CIM_SESSIONID = 41,
    ZOPT_XML_MINOR = 42,
    ZOPT_STREAMIO_THRESHOLD = 43,
    ZOPT_USE_LOCKBOX = 44,
    ZOPT_CDB = 45,
    ZOPT_DATA = 46,
    ZOPT_BUFLEN = 47,
    ZOPT_STATUS = 48,
    ZOPT_NO_PASSWORD = 49,
    ZOPT_AUTOSTANDBY = 50,
    ZOPT_ALUA = 51,
    ZOPT_PERFMON = 52,
    ZOPT_AUTO_HOST_REGISTRATION = 53,
    ZOPT_PERF = 54,
    ZOPT_RECONFIG = 56,
    ZOPT_HBA_MODE = 58,
    ZOPT_PORT_DISABLE = 59,
    ZOPT_UNMANAGED = 60,
    ZOPT_TRIGGER = 62,
    ZOPT_IOPFLIMIT = 63,
    ZOPT_AGINGPERIOD = 64,
    ZOPT_PORT_MODE_FLAG = 65, // display port_mode
    ZOPT_REACTIVE_AUTORESTORE = 66,
    ZOPT_FILE = 68,
    ZOPT_NONVIRTUAL = 69,
    ZOPT_INTERVAL = 70,
    ZOPT_SAMPLES = 71,
    ZOPT_CONTINUOUS = 72,
    ZOPT_XML = 73,
    ZOPT_EVENT_QUEUE_SIZE = 75,
    ZOPT_NOWAIT = 76,
    ZOPT_PID = 77,
    ZOPT_VID = 78,
    ZOPT_PORT_MODE = 80, // set port_mode=
    ZOPT_PERF_LOG_ENABLE = 85,
    ZOPT_THRESHOLD = 90,
    ZOPT_LB_NON_RW_CMDS = 91,
    ZOPT_HOST_REGISTRATION = 92,
    ZOPT_APP_FINGER_PRINTING = 94,
    ZOPT_DEVICE_PERF_TO_ARRAY_REPORT = 95,
    ZOPT_DEV_INUSE_TO_ARRAY_REPORT = 96,
};

#define ZARVOMT_OPTION_IDS 97

// The option value block: one text and one integer slot per option number;
// a keyword's entry points at the slot its kind fills. Zeroed before parsing,
// freed by ZarvomtFreeOptions.
typedef struct ZarvomtOptionValues {
    char *text[ZARVOMT_OPTION_IDS];
    int32_t number[ZARVOMT_OPTION_IDS];
} ZarvomtOptionValues;

extern ZarvomtOptionValues zarvomtOptionValues;

// The value text of an option (null when it has none).
const char *ZarvomtOptText(int optionId);
// Shorthand of CliOptionPresent.
int ZarvomtOpt(int optionId);

// The table as the program holds it (read-only) and the number of entries
// without the terminating one.
extern const CliKeyword zarvomtKeywords[];
extern const int zarvomtKeywordCount;

// Copies the table into writable memory, zeroes the value block and makes
// the copy the parser's table. Called once at start (again by tests, for a
// fresh parse).
void ZarvomtKeywordsInit(void);
