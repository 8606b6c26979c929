// Event-log entries of the multipath driver.
#include "dsm_eventlog.h"

#include <cstring>

#include "oxav_mpapi/mpx_events.h"

#include "log_event.h"

// Turns engine events into Windows event-log entries. DsmLogLineWriter writes the text line, then
// hands the same arguments to DsmEventLogStep, which finds the event in this table, formats its
// insertion strings and passes them to DsmWriteEventLog to build the packet. Each row gives the
// event, its message code, whose top two bits are the severity, and the number of strings the
// message takes. The row with event 0 ends the search, so new rows go before it. Entries can be
// written only once mpxEventLogIoObject is set, which driver entry does.
const ZxEventLogEntry MpxEventLogTable[] = {
    {OXAV_EVENT_MP_PATH_IS_DEAD, 0xC0080064, 2},
    {OXAV_EVENT_MP_PATH_IS_ALIVE, 0x40080065, 2},
    {OXAV_EVENT_MP_VOL_IS_DEAD, 0xC0080066, 1},
    {OXAV_EVENT_MP_VOL_IS_ALIVE, 0x40080067, 1},
    {OXAV_EVENT_MP_ALL_PATHS_DEAD, 0xC0080068, 1},
    {OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD, 0x40080069, 1},
    {OXAV_EVENT_MP_BUS_IS_DEAD, 0xC008006A, 3},
    {OXAV_EVENT_MP_BUS_IS_ALIVE, 0x40080078, 3},
    {OXAV_EVENT_MP_VOL_IS_UNBOUND, 0xC008006C, 1},
    {OXAV_EVENT_MP_VOL_RESTORED, 0x4008006D, 2},
    {OXAV_EVENT_MP_VOL_RESTORED_FAILED, 0x4008006E, 1},
    {OXAV_EVENT_MP_VOL_FOLLOWED_OVER, 0x4008006F, 3},
    {OXAV_EVENT_MP_VOL_FOLLOWED_OVER_FAILED, 0x80080070, 2},
    {OXAV_EVENT_MP_VOL_TRESPASS, 0x40080071, 2},
    {OXAV_EVENT_MP_CMD_NOT_SUPPORTED, 0x80080072, 1},
    {OXAV_EVENT_MP_VOL_LOGGING, 0x40080073, 4},
    {OXAV_EVENT_LOG_MIXED_ALUA, 0xC0080074, 1},
    {OXAV_EVENT_MP_PATH_LATENCY_MAX_EXCEEDED, 0x80080075, 3},
    {OXAV_EVENT_MP_SET_NON_PREF_FRAME_TO_PROX_ASB, 0x40080079, 2},
    {OXAV_EVENT_MP_LOG_PREFERRED_FRAME, 0x4008007A, 2},
    {OXAV_EVENT_MP_LOG_MIN_LATENCY_FOR_FRAME, 0x4008007B, 3},
    {OXAV_EVENT_MP_PATH_IS_IOPF_AUTOSTANDBY, 0x8008007C, 8},
    {OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE, 0x8008007D, 8},
    {OXAV_EVENT_MP_PATH_PREFERRED, 0x8008007E, 8},
    {OXAV_EVENT_MP_PATH_NOT_PREFERRED, 0x8008007F, 8},
    {OXAV_EVENT_MP_PATH_IS_MANUAL_ACTIVE, 0x80080080, 8},
    {OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY, 0x80080081, 8},
    {0, 0xFFFFFFFF, 0},
};

void *mpxEventLogIoObject;

static ZxEventLogTable mpxEventTable = {MpxEventLogTable, nullptr};

ZxEventLogTable *MpxWinGetEventLogTable(const char *module)
{
    (void)module;
    // Refreshed on every call because the static table starts with a null object; until the object
    // is set, DsmWriteEventLog refuses the entry.
    mpxEventTable.ioObject = mpxEventLogIoObject;
    return &mpxEventTable;
}

// The packet header up to its first dump word; the dump region starts there.
#define DUMP_START offsetof(IO_ERROR_LOG_PACKET, DumpData)
#define ENTRY_BASE sizeof(IO_ERROR_LOG_PACKET)
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "error-log packet header is 48 bytes");

// Two characters for each string, so string i uses the pair at 2 * i: the third string gets "@3".
static const char placeholders[] = "@1@2@3@4@5@6@7@8@9@a@b@c@d@e@f";

// Rounds up to a multiple of 4, as the packet's dump data is counted in whole ULONGs: 5 gives 8,
// and 8 stays 8.
static size_t RoundUp4(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

// The strings lie back to back, each with its own terminator, and count says how many to walk.
// Returns 0 once the entry is written; each failure gives 3 * count + 1, which is never 0.
uint32_t DsmWriteEventLog(void *ioObject, uint32_t errorCode, NTSTATUS finalStatus, uint64_t eventId,
                          const uint8_t *dump, uint32_t count, const char *strings)
{
    if (ioObject == nullptr || (count > 0 && strings == nullptr) || count > DSM_EVENTLOG_MAX_STRINGS)
        return 3 * count + 1;
    size_t total = 0; // the strings with their terminators
    for (uint32_t i = 0; i < count; i++)
        total += strlen(strings + total) + 1;
    // The first dump byte is the length of the data that follows it, so at most 255 bytes can be
    // given.
    size_t dumpBytes = dump != nullptr ? dump[0] : 0;
    size_t dumpRoom = RoundUp4(dumpBytes);

    // Normal form: dump bytes, then the strings as UTF-16 and a closing
    // terminator. Fallback: the narrow strings follow the dump bytes and the
    // insertion strings are placeholders.
    size_t normal = ENTRY_BASE + sizeof(WCHAR) + dumpRoom + 2 * total;
    // Two 75-byte strings without a dump need 48 + 2 + 300 = 350 bytes as UTF-16. The fallback
    // needs 48 + 2 + 152 + 12 = 214, because the text stays narrow and each placeholder takes only
    // three WCHARs.
    bool fallback = normal > DSM_EVENTLOG_MAX_ENTRY;
    size_t size = normal;
    if (fallback) {
        DbgPrint("Quorvanel: EventLog() Log message too large by %d.\n",
                 (int)(normal - DSM_EVENTLOG_MAX_ENTRY));
        size = ENTRY_BASE + sizeof(WCHAR) + dumpRoom + RoundUp4(total) + 6 * count;
        if (size > DSM_EVENTLOG_MAX_ENTRY)
            return 3 * count + 1;
    }
    // The size parameter is a single byte, so the limit checks above must come before this cast.
    // The allocation can fail, and the event is then dropped.
    auto *entry = static_cast<IO_ERROR_LOG_PACKET *>(IoAllocateErrorLogEntry(ioObject, (UCHAR)size));
    if (entry == nullptr)
        return 3 * count + 1;
    memset(entry, 0, size);
    auto *bytes = reinterpret_cast<UCHAR *>(entry);
    entry->NumberOfStrings = (USHORT)count;
    entry->ErrorCode = (NTSTATUS)errorCode;
    entry->FinalStatus = finalStatus;
    // Only the low 32 bits of the event fit here, and dump bytes, when given, overwrite them.
    entry->DumpData[0] = (ULONG)eventId;
    if (dumpBytes > 0)
        memcpy(bytes + DUMP_START, dump + 1, dumpBytes);
    // The dump starts at offset 40, inside the 48-byte header, so 4 dump bytes would end at 44.
    // The end is then raised to 48 to keep the strings out of the header; the gap stays zero from
    // the memset.
    size_t dumpEnd = (dumpBytes > 0 ? DUMP_START + dumpRoom : ENTRY_BASE);
    if (dumpEnd < ENTRY_BASE)
        dumpEnd = ENTRY_BASE;
    WCHAR *out;
    if (!fallback) {
        entry->DumpDataSize = (USHORT)(dumpEnd - DUMP_START);
        entry->StringOffset = (USHORT)dumpEnd;
        out = reinterpret_cast<WCHAR *>(bytes + dumpEnd);
        // Copies the terminators along with the text. Going through UCHAR keeps bytes above 0x7F
        // from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < total; i++)
            *out++ = (WCHAR)(UCHAR)strings[i];
    } else {
        memcpy(bytes + dumpEnd, strings, total);
        // The narrow text counts as dump data here. In the 350-byte example it starts at 48,
        // DumpDataSize is 160, the placeholders start at 200, and the closing terminator ends at
        // 214.
        entry->DumpDataSize = (USHORT)(dumpEnd + RoundUp4(total) - DUMP_START);
        entry->StringOffset = (USHORT)(dumpEnd + RoundUp4(total));
        out = reinterpret_cast<WCHAR *>(bytes + entry->StringOffset);
        for (uint32_t i = 0; i < count; i++) {
            *out++ = (WCHAR)placeholders[2 * i];
            *out++ = (WCHAR)placeholders[2 * i + 1];
            *out++ = 0;
        }
    }
    *out = 0;
    // The system owns and frees the packet from here on, so it must not be touched again.
    IoWriteErrorLogEntry(entry);
    return 0;
}

// Drops the event silently when it is not in the table or when the format does not yield exactly
// the number of strings its row names, since the message text would then be filled wrongly.
void DsmEventLogStep(ZxEventLogTable *table, uint64_t eventId, const void *argumentBlock, const char *format,
                     va_list args)
{
    if (table == nullptr || table->entries == nullptr || eventId == 0 || format == nullptr)
        return;
    const ZxEventLogEntry *entry = table->entries;
    while (entry->eventId != 0 && entry->eventId != eventId)
        entry++;
    if (entry->eventId == 0)
        return;
    char strings[ZX_LOG_TEXT_LEN];
    va_list copy;
    va_copy(copy, args);
    uint32_t count = ZxFormatInsertionStrings(strings, 0, sizeof strings, format, copy);
    va_end(copy);
    if (count != entry->stringCount)
        return;
    DsmWriteEventLog(table->ioObject, entry->errorCode, STATUS_SUCCESS, eventId,
                     static_cast<const uint8_t *>(argumentBlock), count, strings);
}

void DsmLogLineWriter(uint32_t level, const char *module, ZxEventLogTable *table, uint64_t eventId,
                      const void *argumentBlock, const char *format, va_list args)
{
    // Each consumer gets its own copy, because a va_list that has been walked once cannot be read
    // again.
    va_list copy;
    va_copy(copy, args);
    ZxLogLineWriter(level, module, table, eventId, argumentBlock, format, copy);
    va_end(copy);
    if (table != nullptr && eventId != 0) {
        va_copy(copy, args);
        DsmEventLogStep(table, eventId, argumentBlock, format, copy);
        va_end(copy);
    }
}
