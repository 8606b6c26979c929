// The iSCSI address display of paths: the machine's iSCSI sessions, read
// once per listing through WMI, give each iSCSI path its address in place
// of its name.
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/oxav_list.h"
#include "oxav_mpapi/oxav_util.h"

#include "qvwin/windows.h"
#include "qvwmi/wbemcli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

// Process-wide without a lock: callers hold the client lock.
OxavList *g_sessions;
// Number of entries add_session has put on the list. It bounds the walk in MpapiIscsiPathAddress
// and goes back to zero with each rebuild or drop of the list.
uint32_t g_sessionCount;
// Calls of MpapiIscsiPathAddress since the last listing ended; reaching the caller's path count
// ends the current one.
uint32_t g_calls;

// The item of a node lies inside the node's own SessionBlock, so there is no separate memory to
// release; freeing the item would pass free a pointer into the middle of a block.
void release_nothing(void *) {}

// Node and entry share one allocation, with the node first, and node.item points at the entry
// beside it.
struct SessionBlock {
    OxavListNode node;
    MpapiIscsiSession entry;
};

// Runs the iSCSI tool for one target with its output in a file of the
// machine, and returns that output (freed with free), or null.
char *target_info(const char *targetName)
{
    CreateDirectoryA("C:\\Windows\\Temp", nullptr);
    char outputPath[96];
    // The process id in the name keeps two processes that list at the same time from writing to
    // one file.
    snprintf(outputPath, sizeof outputPath, "C:\\Windows\\Temp\\qvmp_iscsicli_%d.txt",
             static_cast<int>(getpid()));
    HANDLE out = CreateFileA(outputPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return nullptr;
    char command[512];
    snprintf(command, sizeof command, "iscsicli.exe TargetInfo \"%s\"", targetName);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    PROCESS_INFORMATION process;
    char *text = nullptr;
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &process)) {
        // The wait has no time limit: the caller, and with it the client lock, is held until the
        // tool exits.
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        constexpr DWORD kLimit = 1 << 20;
        // One byte more than the read limit, zeroed by calloc, so the text stays terminated even
        // when the full 1 MiB is read.
        text = static_cast<char *>(calloc(1, kLimit + 1));
        // An explicit offset of zero makes the read start at the beginning of the file, wherever
        // the handle's position stands.
        OVERLAPPED at;
        memset(&at, 0, sizeof at);
        DWORD got = 0;
        if (text && !ReadFile(out, text, kLimit, &got, &at)) {
            free(text);
            text = nullptr;
        }
    }
    // The file was opened without any sharing, so the handle has to be closed before the file can
    // be deleted.
    CloseHandle(out);
    DeleteFileA(outputPath);
    return text;
}

// Adds one entry unless an equal one is there; false when memory ran out.
bool add_session(const MpapiIscsiSession &entry)
{
    // Two sessions that yield the same key, target and address leave one entry; the second counts
    // as success without raising g_sessionCount.
    for (void *i = OxavListWalkFirst(g_sessions); i; i = OxavListWalkNext(g_sessions))
        if (MpapiIscsiSessionCompare(i, const_cast<MpapiIscsiSession *>(&entry)) == 0)
            return true;
    auto *block = static_cast<SessionBlock *>(calloc(1, sizeof(SessionBlock)));
    if (!block)
        return false;
    block->entry = entry;
    // The item must point at the block's copy, because the caller's entry is a local of its loop.
    block->node.item = &block->entry;
    OxavListPushBack(g_sessions, &block->node);
    g_sessionCount++;
    return true;
}

// The first device's and first connection's fields of one session; false
// for a session without either.
bool session_entry(QvWbemObject *session, MpapiIscsiSession *entry)
{
    // Both start as null because the releases at the end run on every path, also when the first
    // fetch fails and the second is skipped.
    QvWbemObject *device = nullptr, *connection = nullptr;
    bool ok = QvWbemGetArrayObject(session, "Devices", 0, &device) == WBEM_S_NO_ERROR &&
              QvWbemGetArrayObject(session, "ConnectionInformation", 0, &connection) == WBEM_S_NO_ERROR;
    if (ok) {
        uint64_t port = 0, pathId = 0, target = 0;
        char targetName[256] = "", targetAddress[64] = "", initiator[64] = "";
        QvWbemGetUint(device, "ScsiPortNumber", &port);
        QvWbemGetUint(device, "ScsiPathId", &pathId);
        QvWbemGetUint(device, "ScsiTargetId", &target);
        QvWbemGetString(device, "TargetName", targetName, sizeof targetName);
        QvWbemGetString(connection, "TargetAddress", targetAddress, sizeof targetAddress);
        QvWbemGetString(connection, "InitiatorAddress", initiator, sizeof initiator);
        // Entries are compared byte by byte, so the bytes behind the address text must be zero
        // too, or equal sessions would look different.
        memset(entry, 0, sizeof *entry);
        // The path id sits above the low eight bits of the port: path id 1 and port 3 give 0x103.
        // Callers of MpapiIscsiPathAddress must pack their key the same way.
        entry->key = static_cast<uint32_t>((pathId << 8) | (port & 0xFF));
        entry->targetId = target;
        if (initiator[0] && strcmp(initiator, "0.0.0.0") != 0) {
            snprintf(entry->address, sizeof entry->address, "%.39s", initiator);
        } else if (char *output = target_info(targetName)) {
            MpapiIscsiAddressFromOutput(output, targetAddress, entry->address);
            free(output);
        }
        // A session for which neither source gave an address is reported as unusable and gets no
        // entry.
        ok = entry->address[0] != '\0';
    }
    QvWbemReleaseObject(device);
    QvWbemReleaseObject(connection);
    return ok;
}

} // namespace

// Tells equal from unequal and gives no order: 0 for identical bytes, 1 otherwise, also when
// either pointer is null.
int MpapiIscsiSessionCompare(void *item, void *key)
{
    if (!item || !key)
        return 1;
    return memcmp(item, key, sizeof(MpapiIscsiSession)) == 0 ? 0 : 1;
}

void MpapiIscsiSessionPrint(void *item)
{
    auto *s = static_cast<const MpapiIscsiSession *>(item);
    if (s)
        printf("iSCSI session key 0x%x target %llu address %s\n", s->key,
               static_cast<unsigned long long>(s->targetId), s->address);
}

// Returns 1 with the address written, or 0 with `address` untouched. The address is what follows
// the last blank of the first line containing targetAddress, without its quotes. The buffer must
// hold MPAPI_ISCSI_ADDRESS_BYTES.
int MpapiIscsiAddressFromOutput(const char *output, const char *targetAddress, char *address)
{
    if (!output || !targetAddress || !address || !*targetAddress)
        return 0;
    for (const char *line = output; *line;) {
        const char *end = strchr(line, '\n');
        // The last line may lack a newline; its length then runs to the end of the output.
        size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
        char text[256];
        snprintf(text, sizeof text, "%.*s", static_cast<int>(length < 255 ? length : 255), line);
        if (strstr(text, targetAddress)) {
            // The first line that names the target decides.
            const char *blank = strrchr(text, ' ');
            if (!blank)
                return 0;
            const char *start = blank + 1;
            while (*start == '"')
                ++start;
            // Lines are split at the newline alone, so a carriage return can remain and has to end
            // the address as a closing quote does.
            size_t n = strcspn(start, "\"\r");
            if (n < 7)
                return 0;
            snprintf(address, MPAPI_ISCSI_ADDRESS_BYTES, "%.*s", static_cast<int>(n), start);
            return 1;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return 0;
}

// Replaces the list with a fresh reading. If the connection or the query fails, an empty list
// stays in place, so the remaining calls of the same listing find it and do not query again.
void MpapiBuildIscsiSessionList(void)
{
    if (g_sessions)
        OxavListDestroy(&g_sessions);
    g_sessionCount = 0;
    g_sessions = OxavListNew(MpapiIscsiSessionPrint, release_nothing, MpapiIscsiSessionCompare);
    if (!g_sessions) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        return;
    }
    QvWbemServices *services = nullptr;
    QvWbemEnum *sessions = nullptr;
    if (QvWbemConnectServer("root\\wmi", &services) != WBEM_S_NO_ERROR ||
        QvWbemExecQuery(services, "WQL", "SELECT * FROM MSiSCSIInitiator_SessionClass", &sessions) !=
            WBEM_S_NO_ERROR) {
        QvWbemReleaseServices(services);
        return;
    }
    QvWbemObject *session = nullptr;
    while (QvWbemNext(sessions, &session) == WBEM_S_NO_ERROR) {
        MpapiIscsiSession entry;
        bool usable = session_entry(session, &entry);
        // The entry holds copies of the texts and numbers, so the session can be released before
        // the entry is added.
        QvWbemReleaseObject(session);
        // Without memory for a further entry the reading stops, and the entries gathered so far
        // stay in use.
        if (usable && !add_session(entry)) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            break;
        }
    }
    QvWbemReleaseEnum(sessions);
    QvWbemReleaseServices(services);
}

// Expects one call per path of a listing, each with the same pathCount. With pathCount 3, the
// first call builds the list and the third drops it. Without the environment variable nothing
// happens, and the call is not counted.
void MpapiIscsiPathAddress(uint32_t key, uint64_t targetId, char *pathName, uint32_t pathCount)
{
    if (!getenv("OXAVMPAPI_ISCSI_DISPLAY"))
        return;
    // Counted before the name is looked at, so that paths without a usable name also bring the
    // listing to its end.
    g_calls++;
    if (!g_sessions)
        MpapiBuildIscsiSessionList();
    if (pathName && strncmp(pathName, "UNKNOWN", 7) != 0 && g_sessions) {
        uint32_t steps = 0;
        for (void *i = OxavListWalkFirst(g_sessions); i && steps < g_sessionCount;
             i = OxavListWalkNext(g_sessions), ++steps) {
            auto *s = static_cast<MpapiIscsiSession *>(i);
            if (s->key == key && s->targetId == targetId) {
                // pathName is overwritten in place and must have room for the address text.
                if (s->address[0])
                    strcpy(pathName, s->address);
                break;
            }
        }
    }
    // A listing is over: the next one reads the sessions again.
    if (g_calls == pathCount) {
        if (g_sessions)
            OxavListDestroy(&g_sessions);
        g_sessionCount = 0;
        g_calls = 0;
    }
}
