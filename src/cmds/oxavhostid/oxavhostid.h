// oxavhostid: shows, sets and checks the 32-bit host id (`HostId` of the
// product control key) of this and other hosts, reached through the remote
// registry. Without the value a host's id is the default derived from its
// computer name, the same the base driver derives.
#pragma once

#include "cli_parse.h"

#include <stdint.h>

// Statuses, each travelling with the system error that caused it.
enum HostIdStatus {
    HOSTID_OK = 0,
    HOSTID_NOT_ENOUGH_ARGUMENTS = 1,
    HOSTID_INVALID_ARGUMENTS = 2,
    HOSTID_NOT_SUPPORTED = 3,
    HOSTID_NO_MEMORY = 4,
    HOSTID_KEY_OPEN_FAILED = 5,
    HOSTID_KEY_CLOSE_FAILED = 6,
    HOSTID_VALUE_UPDATE_FAILED = 7,
    HOSTID_VALUE_READ_FAILED = 8,
    HOSTID_NO_ADAPTER = 9,
    HOSTID_ADAPTERS_FAILED = 10,
    HOSTID_MACHINE_NAME_FAILED = 11,
    HOSTID_MACHINE_SID_FAILED = 12,
};

#define HOSTID_CONTROL_KEY "System\\CurrentControlSet\\Control\\OxaQuorvanel"
#define HOSTID_COMPUTER_NAME_KEY "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName"

// The keyword table: its entries in order and their option bits.
enum {
    HOSTID_GET = 0,
    HOSTID_SET = 1,
    HOSTID_ID = 2,
    HOSTID_HOST = 3,
    HOSTID_CHECK = 4,
    HOSTID_HELP = 5,
    HOSTID_NO_PROMPT = 6,
    HOSTID_ENTRIES = 7,
};
#define HOSTID_BIT_HELP 0x2
#define HOSTID_BIT_GET 0x4
#define HOSTID_BIT_SET 0x8
#define HOSTID_BIT_CHECK 0x10
#define HOSTID_BIT_ID 0x40
#define HOSTID_BIT_NO_PROMPT 0x80
#define HOSTID_BIT_HOST 0x100

// The values the parser fills.
struct HostIdArgs {
    char *id;
    char *host;
};
// Builds the table (and its end entry) over `args`.
void HostIdKeywordsInit(CliKeyword *table, HostIdArgs *args);

// The tool: its arguments in, its exit code out.
int HostIdMain(int argc, char **argv);

// The id of `host` (null: this machine): its `HostId`, or its default when
// there is none.
int HostIdRead(const char *host, uint32_t *id, uint32_t *error);
// Stores `id` on `host`; an id equal to the default deletes `HostId`.
int HostIdWrite(uint32_t id, const char *host, uint32_t *error);
// 32-bit FNV-1 over the non-zero bytes of the host's UTF-16 computer name
// (0 becomes 1).
int HostIdDefault(const char *host, uint32_t *id, uint32_t *error);
uint32_t HostIdHash(const uint8_t *bytes, uint32_t length);

// "%s. error=%d\n" and, for a failure with a system error, the system's
// text of that error.
void HostIdPrintStatus(int status, uint32_t error);
const char *HostIdStatusText(int status);

// -id's text: eight hexadecimal digits, with or without "0x". 0, or
// HOSTID_INVALID_ARGUMENTS after the message saying why.
int HostIdParse(const char *text, uint32_t *id);
// The commands: their status.
int HostIdGet(const char *host);
int HostIdSet(const char *idText, const char *host, bool noPrompt);
int HostIdCheck(const char *hosts);
// The usage, with the program name (after the last backslash of `program`).
void HostIdUsage(const char *program);
// Asks whether to go on: 1 for 'Y' or 'y', 0 for 'n' or the end of input.
int HostIdConfirm(void);
