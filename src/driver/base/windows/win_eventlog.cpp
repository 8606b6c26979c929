// The event-log entry writer of the base driver.
#include "win_eventlog.h"

#include <cstring>

#include "log_event.h"
#include "zarvo_log.h"

// The packet with its first dump word; the strings follow it.
#define ENTRY_BASE sizeof(IO_ERROR_LOG_PACKET)
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "error-log packet header is 48 bytes");

static const char placeholders[] = "@1@2@3@4@5@6@7@8@9@a@b@c@d@e@f";

static size_t RoundUp4(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

void ZarvoWinWriteEventLog(void *ioObject, uint32_t errorCode, uint32_t uniqueValue, NTSTATUS finalStatus,
                           uint32_t dumpWord, uint32_t count, const char *strings)
{
    if (!ioObject || (count > 0 && !strings) || count > ZARVO_WIN_EVENTLOG_MAX_STRINGS)
        return;
    size_t total = 0; // the strings with their terminators
    for (uint32_t i = 0; i < count; i++)
        total += strlen(strings + total) + 1;

    // The normal form carries the strings as UTF-16 after the header and a
    // closing terminator; the fallback keeps them narrow in the dump data and
    // inserts placeholders.
    size_t normal = 2 * total + ENTRY_BASE + sizeof(WCHAR);
    bool fallback = normal > ZARVO_WIN_EVENTLOG_MAX_ENTRY;
    size_t size = normal;
    if (fallback) {
        DbgPrint("Quorvanel: EventLog() Log message too large by %d.\n",
                 (int)(normal - ZARVO_WIN_EVENTLOG_MAX_ENTRY));
        size = RoundUp4(total) + 6 * count + ENTRY_BASE + sizeof(WCHAR);
        if (size > ZARVO_WIN_EVENTLOG_MAX_ENTRY)
            return;
    }
    auto *entry = static_cast<IO_ERROR_LOG_PACKET *>(IoAllocateErrorLogEntry(ioObject, (UCHAR)size));
    if (!entry)
        return;
    memset(entry, 0, size);
    entry->NumberOfStrings = (USHORT)count;
    entry->ErrorCode = (NTSTATUS)errorCode;
    entry->UniqueErrorValue = uniqueValue;
    entry->FinalStatus = finalStatus;
    entry->DumpData[0] = dumpWord;
    auto *bytes = reinterpret_cast<UCHAR *>(entry);
    WCHAR *out;
    if (!fallback) {
        entry->DumpDataSize = sizeof(ULONG);
        entry->StringOffset = (USHORT)ENTRY_BASE;
        out = reinterpret_cast<WCHAR *>(bytes + ENTRY_BASE);
        for (size_t i = 0; i < total; i++)
            *out++ = (WCHAR)(UCHAR)strings[i];
    } else {
        memcpy(bytes + ENTRY_BASE, strings, total);
        // The dump data begins with the dump word, 8 bytes before the
        // strings: its size covers the word, the gap and the strings.
        entry->DumpDataSize =
            (USHORT)(RoundUp4(total) + (ENTRY_BASE - offsetof(IO_ERROR_LOG_PACKET, DumpData)));
        entry->StringOffset = (USHORT)(ENTRY_BASE + RoundUp4(total));
        out = reinterpret_cast<WCHAR *>(bytes + entry->StringOffset);
        for (uint32_t i = 0; i < count; i++) {
            *out++ = (WCHAR)placeholders[2 * i];
            *out++ = (WCHAR)placeholders[2 * i + 1];
            *out++ = 0;
        }
    }
    *out = 0;
    IoWriteErrorLogEntry(entry);
}

void ZarvoWinEventLogStep(ZxEventLogTable *table, uint64_t eventId, const char *format, va_list args)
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
    ZarvoWinWriteEventLog(table->ioObject, entry->errorCode, 0, STATUS_SUCCESS, (uint32_t)eventId, count,
                          strings);
}
