// The "Pn" module's commands, sent through a synchronous handle on the base
// driver's control device that the process keeps from its first command on.
#include "pn/oxazarpn.h"
#include "pn_internal.h"

#include "oxav_mpapi/iocmd.h"
#include "qvwin/windows.h"

#include <stdio.h>
#include <string.h>

namespace
{

// Packs arguments into zeroed byte records at fixed offsets, sends them as numbered commands and
// unpacks replies from the same buffers. Every command goes through oxavPnIocmd, which opens this
// shared handle on first use and keeps it; a failed open leaves it invalid, so the next command
// tries again. oxavPnIocmd returns the driver's status as it is, so a status of 1 looks like a
// local failure, while its callers here reduce a non-zero result to 1.
HANDLE g_syncDevice = INVALID_HANDLE_VALUE;

// The system's text for `error`, as the library prints it.
void print_system_text(DWORD error)
{
    // With ALLOCATE_BUFFER the system stores a pointer here, which is why its address is cast to
    // LPSTR and the text is released with LocalFree.
    char *text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || !text) {
        printf("Format message failed.  Error: %d\n", static_cast<int>(GetLastError()));
        return;
    }
    printf("%s\n", text);
    LocalFree(text);
}

// One status entry of a reply: four u32 flag words from `words` (a zero word
// gives the caller flag value 1, 2, 4 or 8, in that order), the u32 state
// word after them, and the u64 value at `value`.
OxavPnStatus decode_status(const uint8_t *words, const uint8_t *value)
{
    OxavPnStatus status;
    memset(&status, 0, sizeof status);
    // The sense is inverted: words 1, 0, 1, 0 give flags 2 and 8, so 0xA. Copying with memcpy
    // avoids relying on the alignment of the byte buffer.
    for (int i = 0; i < 4; i++) {
        uint32_t word = 0;
        memcpy(&word, words + 4 * i, 4);
        if (word == 0)
            status.flags |= 1u << i;
    }
    uint32_t state = 0;
    memcpy(&state, words + 16, 4);
    status.state = state != 0 ? 0x10u : 0u;
    memcpy(&status.value, value, 8);
    return status;
}

void put32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, 4);
}

void put64(uint8_t *at, uint64_t value)
{
    memcpy(at, &value, 8);
}

} // namespace

extern "C" int oxavPnIocmd(const char *module, uint32_t command, void *data, uint32_t length)
{
    IocmdRequest block;
    if (BaseCtlBuildBlock(&block, module, command, data, length) != 0)
        return 1;
    if (g_syncDevice == INVALID_HANDLE_VALUE) {
        // Opened without FILE_FLAG_OVERLAPPED, so DeviceIoControl can take a null OVERLAPPED and
        // blocks until the command is done.
        g_syncDevice = CreateFileA(BASE_CTL_DEVICE, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (g_syncDevice == INVALID_HANDLE_VALUE) {
            print_system_text(GetLastError());
            return 1;
        }
    }
    DWORD returned = 0;
    if (!DeviceIoControl(g_syncDevice, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block,
                         &returned, nullptr)) {
        // Saved first, since printing may change the last error before the second message uses it.
        DWORD error = GetLastError();
        print_system_text(error);
        printf("oxavIocmd failed: %d\n", static_cast<int>(error));
        return 1;
    }
    return static_cast<int>(block.status);
}

extern "C" int oxavPnSetAccessControl(uint32_t device, uint32_t flags)
{
    uint8_t record[20] = {};
    put32(record, device);
    // Mirrors decode_status: a set bit is sent as a zero word. Flags 0x5 become the words 0, 1, 0,
    // 1; bits above the fourth are ignored.
    for (int i = 0; i < 4; i++)
        put32(record + 4 + 4 * i, (flags >> i & 1u) ? 0u : 1u);
    return oxavPnIocmd(OXAV_PN_MODULE, 1, record, sizeof record) == 0 ? 0 : 1;
}

extern "C" int oxavPnRemapPseudoDev(const char *name, uint64_t value)
{
    int32_t userDevice = 0;
    if (PnParseDeviceName(name, &userDevice) != 0)
        return 1;
    uint8_t record[16] = {};
    put32(record, static_cast<uint32_t>(userDevice));
    // Bytes 4 to 7 stay zero, which puts the 64-bit value at offset 8.
    put64(record + 8, value);
    return oxavPnIocmd(OXAV_PN_MODULE, 5, record, sizeof record) == 0 ? 0 : 1;
}

extern "C" int oxavPnFirstOpenPolicy(uint64_t *device, int mode)
{
    if (!device)
        return 1;
    uint8_t record[16] = {};
    put64(record, *device);
    // Any mode other than 1 is sent as 0.
    put32(record + 8, mode == 1 ? 1u : 0u);
    return oxavPnIocmd(OXAV_PN_MODULE, 7, record, sizeof record) == 0 ? 0 : 1;
}

extern "C" int oxavPnGetDevInfo(OxavPnDevInfo *info)
{
    if (!info)
        return 1;
    uint8_t record[32] = {};
    put32(record, info->device);
    if (oxavPnIocmd(OXAV_PN_MODULE, 8, record, sizeof record) != 0)
        return 1;
    // The flag words fill bytes 4 to 19, the state word is at 20 and the value at 24, which ends
    // the 32-byte record.
    OxavPnStatus status = decode_status(record + 4, record + 24);
    info->flags = status.flags;
    info->state = status.state;
    info->value = status.value;
    return 0;
}

namespace
{

// A 56-byte head and 32 entries of 32 bytes: 56 + 1024 = 1080. Changing the entry limit means
// changing this size as well.
const uint32_t kVolReplyBytes = 1080;
const uint32_t kVolEntryBytes = 32;

// "Pn" command 9 for `volume` into `reply` (kVolReplyBytes): 0 or 1.
int query_volume(uint64_t volume, uint8_t *reply)
{
    // The buffer is request and reply in one, so it is cleared before the volume goes into its
    // first 8 bytes.
    memset(reply, 0, kVolReplyBytes);
    put64(reply, volume);
    return oxavPnIocmd(OXAV_PN_MODULE, 9, reply, kVolReplyBytes) == 0 ? 0 : 1;
}

} // namespace

extern "C" int oxavPnGetVolInfo(OxavPnVolInfo *info)
{
    if (!info)
        return 1;
    uint8_t reply[kVolReplyBytes];
    if (query_volume(info->volume, reply) != 0)
        return 1;
    uint32_t kindWord = 0, count = 0;
    memcpy(&kindWord, reply + 8, 4);
    memcpy(&count, reply + 48, 4);
    info->kind = kindWord != 0 ? 1u : 2u;
    // The volume's own status has its value at 40, not directly after the state word at 32, so
    // both positions are passed.
    OxavPnStatus own = decode_status(reply + 16, reply + 40);
    info->flags = own.flags;
    info->state = own.state;
    info->value = own.value;
    // The reply holds 32 entries; a larger count is cut to them.
    info->count = count < OXAV_PN_MAX_VOL_ENTRIES ? count : OXAV_PN_MAX_VOL_ENTRIES;
    for (uint32_t i = 0; i < info->count; i++) {
        // The last possible entry, i = 31, starts at 1048 and ends exactly at 1080, so the cut
        // count keeps reads inside the reply.
        const uint8_t *entry = reply + 56 + kVolEntryBytes * i;
        info->entries[i] = decode_status(entry, entry + 24);
    }
    return 0;
}

extern "C" int oxavGetPseudoName(uint64_t *volume, char *name)
{
    if (!volume || !name)
        return 1;
    uint8_t reply[kVolReplyBytes];
    if (query_volume(*volume, reply) != 0)
        return 1;
    int32_t userDevice = 0;
    // A negative number becomes a controller name, such as 0x80010203 giving "c1t2d3"; others
    // become a PHYSICALDRIVE path. On failure name is left unwritten.
    memcpy(&userDevice, reply + 16, 4);
    return oxavPnMakePathName(userDevice, name);
}
