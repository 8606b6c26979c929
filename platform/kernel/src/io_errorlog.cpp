// Error-log entries: a driver allocates a packet for one of its devices (or
// its driver object), fills it and writes it; the packet becomes an entry of
// the machine's event log under the driver's service name, rendered by the
// driver's message table. Written at once at PASSIVE_LEVEL, from a system
// work item when written at DISPATCH_LEVEL.
#include <memory>
#include <new>

#include "immortal.h"
#include "iomgr_private.h"
#include "qv/eventlog/errorlog.h"
#include "qv/eventlog/render.h"
#include "qv/machine.h"

#include <chrono>
#include <map>

namespace qv::io
{

namespace
{

constexpr ULONG kEntryMagic = 0x474C4551; // "QELG"

struct alignas(16) EntryHeader {
    ULONG Magic;
    UCHAR Size;
    PVOID IoObject; // referenced until the entry is written or freed
};

EntryHeader *entry_header(PVOID entry)
{
    auto *h = static_cast<EntryHeader *>(entry) - 1;
    if (h->Magic != kEntryMagic)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    "error-log entry not allocated by IoAllocateErrorLogEntry", (ULONG_PTR)entry, 0, 0, 0);
    return h;
}

// A writer in the kernel waits this long for another process's lock on the
// event log: the drivers' threads (the boot among them) wait with it. Once
// the log was found busy, calls in the next kBusyBackoff do not wait at all,
// so a process that keeps the log locked costs one wait, not one per entry.
constexpr int kLogBusyMs = 2000;
constexpr auto kBusyBackoff = std::chrono::seconds(30);

// The machine's event log, reopened when the process moves to another machine,
// and the message tables registered into it, kept so that an entry the log
// cannot take still reaches the debug log with its text. Guarded by lock.
// Never destroyed: a system work item writing an entry late may still run
// while the process exits.
struct LogState {
    std::mutex lock;
    std::unique_ptr<eventlog::EventLog> log;
    std::string machine;
    std::map<std::string, std::map<uint32_t, std::string>> messageTables;
    bool foundBusy = false;
    std::chrono::steady_clock::time_point busyAt;
};

LogState &logState()
{
    return qvk::immortal<LogState>();
}

eventlog::EventLog *machine_log()
{
    LogState &st = logState();
    std::string dir = qv::machine_dir();
    if (dir.empty())
        return nullptr;
    if (st.log == nullptr || st.machine != dir) {
        st.log.reset();
        eventlog::Status s = eventlog::EventLog::open(dir, st.log);
        if (!s.ok()) {
            DbgPrint("IoWriteErrorLogEntry: the event log cannot be opened: %s\n", s.message().c_str());
            st.log.reset();
            return nullptr;
        }
        st.machine = dir;
    }
    return st.log.get();
}

// Runs one call on the machine's log with the wait the backoff allows
// (caller holds the state's lock).
template <typename Call> eventlog::Status on_log(Call call)
{
    LogState &st = logState();
    eventlog::EventLog *l = machine_log();
    if (l == nullptr)
        return {eventlog::Errc::io_error, "the event log cannot be opened"};
    auto now = std::chrono::steady_clock::now();
    l->set_busy_timeout(st.foundBusy && now - st.busyAt < kBusyBackoff ? 0 : kLogBusyMs);
    eventlog::Status s = call(*l);
    if (s.code() == eventlog::Errc::busy) {
        st.foundBusy = true;
        st.busyAt = now;
    } else if (s.ok()) {
        st.foundBusy = false;
    }
    return s;
}

// What a written entry carries once it has left the driver's packet.
struct Pending {
    WORK_QUEUE_ITEM Item;
    std::u16string Driver;
    std::u16string Object;
    eventlog::ErrorLogPacket Packet;
    std::vector<std::u16string> Strings;
};

// The entry's text as the event log would render it, from the message table
// its driver registered (caller holds the state's lock).
std::string rendered_text(const eventlog::Event &event)
{
    const auto &tables = logState().messageTables;
    auto table = tables.find(event.source);
    if (table != tables.end()) {
        auto message = table->second.find(event.event_id);
        if (message != table->second.end())
            return eventlog::render_message(message->second, event.strings);
    }
    return eventlog::render_missing(event.source, event.event_id, event.strings);
}

void write_now(Pending &p)
{
    std::vector<std::u16string_view> strings(p.Strings.begin(), p.Strings.end());
    eventlog::Event event;
    eventlog::Status made = eventlog::make_error_log_event(p.Driver, p.Object, p.Packet, strings, event);
    if (!made.ok()) {
        DbgPrint("IoWriteErrorLogEntry: entry 0x%08x of %s is refused: %s\n", p.Packet.error_code,
                 to_utf8(p.Driver).c_str(), made.message().c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(logState().lock);
    eventlog::Status s = on_log([&](eventlog::EventLog &l) { return l.report(event); });
    if (s.ok())
        return;
    // Never lost silently: the entry stays in the debug log, text and all.
    DbgPrint("IoWriteErrorLogEntry: entry 0x%08x of %s could not be written to the event log (%s); "
             "its text: %s\n",
             p.Packet.error_code, event.source.c_str(), s.message().c_str(), rendered_text(event).c_str());
}

VOID write_later(PVOID parameter)
{
    std::unique_ptr<Pending> p(static_cast<Pending *>(parameter));
    write_now(*p);
}

void free_entry(EntryHeader *h)
{
    ObDereferenceObject(h->IoObject);
    h->Magic = 0;
    ExFreePoolWithTag(h, kErrorLogTag);
}

} // namespace

void register_message_table(std::u16string_view source, const QV_MESSAGE_TABLE_ENTRY *table)
{
    std::vector<eventlog::Message> messages;
    std::map<uint32_t, std::string> texts;
    for (const QV_MESSAGE_TABLE_ENTRY *e = table; e->Text != NULL; e++) {
        messages.push_back({e->MessageId, e->Text});
        texts.emplace(e->MessageId, e->Text);
    }
    std::lock_guard<std::mutex> guard(logState().lock);
    logState().messageTables[to_utf8(source)] = std::move(texts);
    eventlog::Status s =
        on_log([&](eventlog::EventLog &l) { return l.register_source(to_utf8(source), messages); });
    if (!s.ok())
        DbgPrint("loader: the message table of %s could not be registered: %s\n", to_utf8(source).c_str(),
                 s.message().c_str());
}

void errorlog_close()
{
    LogState &st = logState();
    std::lock_guard<std::mutex> guard(st.lock);
    st.foundBusy = false;
    st.log.reset();
    st.machine.clear();
}

} // namespace qv::io

using namespace qv::io;

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    if (IoObject == NULL || EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE)
        return NULL;
    if (!is_device(IoObject) && !is_driver(IoObject))
        return NULL;
    void *memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EntryHeader) + EntrySize, kErrorLogTag);
    if (memory == NULL)
        return NULL;
    auto *h = ::new (memory) EntryHeader{};
    h->Magic = kEntryMagic;
    h->Size = EntrySize;
    h->IoObject = IoObject;
    ObReferenceObject(IoObject);
    RtlZeroMemory(h + 1, EntrySize);
    return h + 1;
}

VOID IoFreeErrorLogEntry(PVOID ElEntry)
{
    free_entry(entry_header(ElEntry));
}

VOID IoWriteErrorLogEntry(PVOID ElEntry)
{
    EntryHeader *h = entry_header(ElEntry);
    auto *packet = static_cast<PIO_ERROR_LOG_PACKET>(ElEntry);
    auto p = std::make_unique<Pending>();
    PDRIVER_OBJECT driver;
    if (is_device(h->IoObject)) {
        auto *device = static_cast<PDEVICE_OBJECT>(h->IoObject);
        driver = device->DriverObject;
        p->Object = device_name(device);
    } else {
        driver = static_cast<PDRIVER_OBJECT>(h->IoObject);
    }
    p->Driver = driver_private(driver)->ServiceName;
    qv::eventlog::ErrorLogPacket &out = p->Packet;
    out.major_function = packet->MajorFunctionCode;
    out.retry_count = packet->RetryCount;
    out.event_category = packet->EventCategory;
    out.error_code = static_cast<uint32_t>(packet->ErrorCode);
    out.unique_error_value = packet->UniqueErrorValue;
    out.final_status = packet->FinalStatus;
    out.sequence_number = packet->SequenceNumber;
    out.io_control_code = packet->IoControlCode;
    out.device_offset = packet->DeviceOffset.QuadPart;
    size_t dumpRoom = h->Size - offsetof(IO_ERROR_LOG_PACKET, DumpData);
    size_t dump = packet->DumpDataSize < dumpRoom ? packet->DumpDataSize : dumpRoom;
    const auto *dumpBytes = reinterpret_cast<const uint8_t *>(packet->DumpData);
    out.dump_data.assign(dumpBytes, dumpBytes + dump);
    // Strings: NUL-terminated UTF-16 from StringOffset; one that runs past the
    // entry ends the list.
    const auto *bytes = static_cast<const uint8_t *>(ElEntry);
    size_t pos = packet->StringOffset;
    for (USHORT i = 0; i < packet->NumberOfStrings && pos != 0 && pos + sizeof(WCHAR) <= h->Size; i++) {
        std::u16string s;
        bool terminated = false;
        while (pos + sizeof(WCHAR) <= h->Size) {
            WCHAR c;
            std::memcpy(&c, bytes + pos, sizeof c);
            pos += sizeof c;
            if (c == 0) {
                terminated = true;
                break;
            }
            s.push_back(c);
        }
        if (!terminated)
            break;
        p->Strings.push_back(std::move(s));
    }
    free_entry(h);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        write_now(*p);
        return;
    }
    Pending *later = p.release();
    ExInitializeWorkItem(&later->Item, write_later, later);
    ExQueueWorkItem(&later->Item, DelayedWorkQueue);
}
