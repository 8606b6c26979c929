// The Plug and Play manager: the device tree, enumeration of bus relations,
// the building and starting of device stacks, removal (orderly, surprise and
// at shutdown), stop and restart, device usage, and the root enumerator that
// reports the devices listed under Enum\Root.
//
// All of the tree's work runs on one system thread, the PnP thread, one
// request to one device at a time, as the real PnP manager serialises its
// device actions. Other threads queue work for it (IoInvalidateDeviceRelations
// and friends) and may read the tree under TreeLock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>

#include "pnp_private.h"
#include "qv/registry.h"

namespace qv::io
{

// Child lists and node states are changed under this lock, even by the PnP thread, because other
// threads read them at any moment; the PnP thread reads them without it. The mutex is not
// recursive, so set_state, node_of_pdo and anything else that takes it must not be called while it
// is held. Where both locks are needed, this one is taken before DeviceDatabaseLock.
std::mutex TreeLock;
// Null before pnp_initialize and after pnp_stop_thread, so entry points test it before they search
// the tree.
DeviceNode *RootNode = nullptr;

namespace
{

// ---- the PnP thread ------------------------------------------------------------------

std::mutex queueLock;
// Signalled both when work arrives and when an item finishes, since the PnP thread waits for the
// first and QvkPnpWaitIdle for the second. That is why notify_all is used.
std::condition_variable queueChanged;
std::deque<std::function<void()>> queue;
// True while an item runs outside queueLock. An empty queue alone does not mean idle, because the
// running item has already been popped.
bool busy = false;
// Once set, pnp_queue drops new work, while items queued earlier still run before the thread ends.
bool stopping = false;
HANDLE threadHandle = nullptr;
PETHREAD pnpThread = nullptr;

// Runs queued items one by one in the order they came. The lock is dropped around each item, so
// the item itself and other threads can queue more work meanwhile.
VOID pnp_thread_main(PVOID)
{
    std::unique_lock<std::mutex> guard(queueLock);
    while (true) {
        queueChanged.wait(guard, [] { return stopping || !queue.empty(); });
        // Stopping alone does not end the loop: the queue is drained first, so a caller blocked in
        // pnp_queue on an item queued before the stop still gets its event.
        if (queue.empty() && stopping)
            break;
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        busy = true;
        guard.unlock();
        work();
        guard.lock();
        busy = false;
        // Wakes QvkPnpWaitIdle, which tests the queue and the busy flag again under the same lock.
        queueChanged.notify_all();
    }
}

// ---- requests to stacks ----------------------------------------------------------------

NTSTATUS signal_completion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // The context is an event on the sender's stack. Returning STATUS_MORE_PROCESSING_REQUIRED
    // stops the I/O manager from finishing with the IRP, so send_pnp and power_off can still read
    // its status and must free it themselves.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Retries until an IRP is available, so callers have no failure path for allocation. It may sleep,
// which means it must be called where waiting is allowed.
PIRP allocate_must_succeed(CCHAR stackSize)
{
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    while (irp == NULL) {
        LARGE_INTEGER delay;
        // Negative means relative time in units of 100 ns: -10 * 1000 * 10 is -100000, a pause of
        // 10 ms between attempts.
        delay.QuadPart = -10 * 1000 * 10;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        irp = IoAllocateIrp(stackSize, FALSE);
    }
    return irp;
}

// Reads a NUL-terminated string a driver returned (bounded, drivers' buffers
// carry no size).
constexpr size_t kMaxIdChars = 32768;

// A null pointer gives an empty string, and a string without a terminator is cut at kMaxIdChars
// characters.
std::u16string read_string(const WCHAR *text)
{
    std::u16string out;
    for (size_t i = 0; text != nullptr && i < kMaxIdChars && text[i] != 0; i++)
        out.push_back(text[i]);
    return out;
}

// Splits a list of NUL-terminated strings that ends with an empty one. For "ab\0c\0\0" the pointer
// moves by 3 and then by 2, and lands on the final NUL, giving "ab" and "c". The total is checked
// before each string starts, so a list without its end mark stops too.
std::vector<std::u16string> read_multi(const WCHAR *text)
{
    std::vector<std::u16string> out;
    size_t total = 0;
    while (text != nullptr && *text != 0 && total < kMaxIdChars) {
        std::u16string s = read_string(text);
        total += s.size() + 1;
        text += s.size() + 1;
        out.push_back(std::move(s));
    }
    return out;
}

// The stack answers with a pool block in IoStatus.Information, which becomes ours: it is copied
// and then freed here. On failure, or success with no block, the output is left empty and false is
// returned, so a caller may ignore the result and test the string.
bool query_id(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::u16string &out)
{
    ULONG_PTR info = 0;
    NTSTATUS status = send_pnp(
        pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &info);
    out.clear();
    if (!NT_SUCCESS(status) || info == 0)
        return false;
    out = read_string(reinterpret_cast<const WCHAR *>(info));
    ExFreePool(reinterpret_cast<PVOID>(info));
    return true;
}

// Same ownership as query_id, but the block holds a list of strings. A device without such ids
// leaves the output empty.
bool query_ids(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, std::vector<std::u16string> &out)
{
    ULONG_PTR info = 0;
    NTSTATUS status = send_pnp(
        pdo, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; }, &info);
    out.clear();
    if (!NT_SUCCESS(status) || info == 0)
        return false;
    out = read_multi(reinterpret_cast<const WCHAR *>(info));
    ExFreePool(reinterpret_cast<PVOID>(info));
    return true;
}

// Text is optional for a bus, so process_new_node ignores the result and relies on the output
// being cleared on failure.
bool query_text(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type, std::u16string &out)
{
    ULONG_PTR info = 0;
    NTSTATUS status = send_pnp(
        pdo, IRP_MN_QUERY_DEVICE_TEXT,
        [&](PIO_STACK_LOCATION s) {
            s->Parameters.QueryDeviceText.DeviceTextType = type;
            // 0x409 is the Windows locale identifier for US English.
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        &info);
    out.clear();
    if (!NT_SUCCESS(status) || info == 0)
        return false;
    out = read_string(reinterpret_cast<const WCHAR *>(info));
    ExFreePool(reinterpret_cast<PVOID>(info));
    return true;
}

// Called twice in a node's life: before its instance id is built, because UniqueID decides the
// form of that id, and again after each successful start, when the drivers above the PDO can add
// to the answer.
void query_capabilities(DeviceNode *n)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // All ones is the conventional "unknown" for both fields, so a bus that leaves them alone
    // reports no false address or slot number.
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    NTSTATUS status = send_pnp(n->Pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    std::lock_guard<std::mutex> guard(TreeLock);
    // A failed query keeps the capabilities learned earlier. The defaults are stored only when the
    // node has none yet, which a Size of 0 shows.
    if (NT_SUCCESS(status))
        n->Caps = caps;
    else if (n->Caps.Size == 0)
        n->Caps = caps;
}

// A stack that does not answer the query has no state flags, so failure clears what an earlier
// query stored.
void query_device_state(DeviceNode *n)
{
    ULONG_PTR info = 0;
    NTSTATUS status = send_pnp(
        n->Pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, [](PIO_STACK_LOCATION) {}, &info);
    std::lock_guard<std::mutex> guard(TreeLock);
    n->DeviceState = NT_SUCCESS(status) ? static_cast<PNP_DEVICE_STATE>(info) : 0;
}

// Every device of a node's stack, bottom up.
std::vector<PDEVICE_OBJECT> stack_of(PDEVICE_OBJECT pdo)
{
    // The lock keeps the attachment chain steady only during the walk, and no references are
    // taken. The pointers are good only while something else, such as the PnP thread's own
    // serialisation, keeps the stack in place.
    std::vector<PDEVICE_OBJECT> out;
    KIRQL irql;
    KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
    for (PDEVICE_OBJECT d = pdo; d != NULL; d = d->AttachedDevice)
        out.push_back(d);
    KeReleaseSpinLock(&DeviceDatabaseLock, irql);
    return out;
}

// Sums the open files of the PDO and of each device attached above it, since a file can be counted
// on any of them. The sum decides whether a REMOVE can be sent now or has to wait.
LONG open_files(DeviceNode *n)
{
    LONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
    for (PDEVICE_OBJECT d = n->Pdo; d != NULL; d = d->AttachedDevice)
        count += devobj(d)->OpenFiles;
    KeReleaseSpinLock(&DeviceDatabaseLock, irql);
    return count;
}

// ---- the registry's view of devices ------------------------------------------------------

std::string ccs(std::string_view rest)
{
    return std::string(kCurrentControlSet) + "\\" + std::string(rest);
}

// A missing registry, a missing value and an empty value all come back as an empty string. Code
// that must tell an empty value from a missing one, as the critical device database lookup does,
// calls get_string itself.
std::u16string reg_string(const std::string &key, std::string_view name)
{
    auto reg = machine_registry();
    std::string value;
    if (reg == nullptr || reg->get_string(key, name, value) != reg::Status::ok)
        return {};
    return to_u16(value);
}

// Empty entries are dropped, so a filter list never leads build_stack to ask for a driver without
// a name.
std::vector<std::u16string> reg_multi(const std::string &key, std::string_view name)
{
    auto reg = machine_registry();
    std::vector<std::string> values;
    std::vector<std::u16string> out;
    if (reg == nullptr || reg->get_multi_string(key, name, values) != reg::Status::ok)
        return out;
    for (auto &v : values)
        if (!v.empty())
            out.push_back(to_u16(v));
    return out;
}

std::vector<std::string> utf8_list(const std::vector<std::u16string> &list)
{
    std::vector<std::string> out;
    for (auto &s : list)
        out.push_back(to_utf8(s));
    return out;
}

// Fills the node's registry-held identity: its instance key (created when
// new), the service and class from it or from the critical device database,
// and its driver key.
constexpr uint32_t kConfigFlagDisabled = 0x00000001;
// A one-time request: read_instance_key clears the bit as soon as it has acted on it.
constexpr uint32_t kConfigFlagReinstall = 0x00000020;

// Runs for a new node and again in start_node, so it has to cope with a key that is already filled
// in. Values in the registry win over what the bus says for the description; hardware and
// compatible ids are rewritten from the bus whenever it supplied some.
void read_instance_key(DeviceNode *n)
{
    auto reg = machine_registry();
    if (reg == nullptr)
        return;
    std::string key = enum_key_path(n->InstanceId);
    reg->create_key_path(key);
    if (!n->HardwareIds.empty())
        reg->set_multi_string(key, "HardwareID", utf8_list(n->HardwareIds));
    if (!n->CompatibleIds.empty())
        reg->set_multi_string(key, "CompatibleIDs", utf8_list(n->CompatibleIds));
    // A description already in the key is kept and copied to the node. The bus's own text is
    // written only when the key has none.
    std::u16string desc = reg_string(key, "DeviceDesc");
    if (desc.empty() && !n->Description.empty())
        reg->set_string(key, "DeviceDesc", to_utf8(n->Description));
    else if (!desc.empty())
        n->Description = desc;
    if (!n->Location.empty())
        reg->set_string(key, "LocationInformation", to_utf8(n->Location));
    // CONFIGFLAG_REINSTALL: the driver is chosen again (the critical device
    // database's entry), once; CONFIGFLAG_DISABLED keeps the node without a
    // stack.
    uint32_t configFlags = 0;
    reg->get_dword(key, "ConfigFlags", configFlags);
    if (configFlags & kConfigFlagReinstall) {
        // With Service gone, the lookup below runs as for a new device. ClassGUID stays, so the
        // class recorded in the key is kept even if the database names another.
        reg->delete_value(key, "Service");
        reg->set_dword(key, "ConfigFlags", configFlags & ~kConfigFlagReinstall);
    }
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        n->Disabled = (configFlags & kConfigFlagDisabled) != 0;
    }
    std::u16string service = reg_string(key, "Service");
    std::u16string classGuid = reg_string(key, "ClassGUID");
    if (service.empty()) {
        // Hardware ids are tried before compatible ids, and the first id with an entry wins, so a
        // specific match beats a generic one.
        std::vector<std::u16string> ids = n->HardwareIds;
        ids.insert(ids.end(), n->CompatibleIds.begin(), n->CompatibleIds.end());
        for (auto &id : ids) {
            std::u16string name = id;
            // A backslash would separate registry keys, so database entries use # instead:
            // "ACPI\PNP0A03" is looked up as "ACPI#PNP0A03".
            std::replace(name.begin(), name.end(), u'\\', u'#');
            std::string cdd = ccs("Control\\CriticalDeviceDatabase\\" + to_utf8(name));
            std::string value;
            // Only a value that exists and is empty selects the null driver. A missing entry falls
            // through, finds nothing in reg_string either, and the next id is tried.
            if (reg->get_string(cdd, "Service", value) == reg::Status::ok && value.empty()) {
                // The null driver: the bus driver and the filters run the
                // device by themselves.
                std::lock_guard<std::mutex> guard(TreeLock);
                n->NullDriver = true;
                break;
            }
            std::u16string s = reg_string(cdd, "Service");
            if (!s.empty()) {
                service = s;
                // The choice is written to the instance key, so later starts take the service from
                // there and do not consult the database again.
                reg->set_string(key, "Service", to_utf8(s));
                std::u16string g = reg_string(cdd, "ClassGUID");
                if (!g.empty() && classGuid.empty()) {
                    classGuid = g;
                    reg->set_string(key, "ClassGUID", to_utf8(g));
                }
                break;
            }
        }
    }
    std::u16string driverKey = reg_string(key, "Driver");
    // A device with a class gets a numbered key of its own under that class. The number is
    // recorded in the instance key, so it is chosen once and then reused.
    if (driverKey.empty() && !classGuid.empty()) {
        std::string classKey = ccs("Control\\Class\\" + to_utf8(classGuid));
        reg->create_key_path(classKey);
        for (int i = 0; i < 10000; i++) {
            // The loop stops below 10000, so four digits and the terminator fit.
            char number[8];
            std::snprintf(number, sizeof number, "%04d", i);
            reg::Key k;
            // The first number whose key does not exist is taken: with 0000 and 0001 present the
            // result is 0002. Any status other than not_found, an error included, counts as
            // occupied and the search goes on.
            if (reg->open_key(classKey + "\\" + number, k) == reg::Status::not_found) {
                reg->create_key_path(classKey + "\\" + number);
                driverKey = to_u16(to_utf8(classGuid) + "\\" + number);
                reg->set_string(key, "Driver", to_utf8(driverKey));
                break;
            }
        }
    }
    // The fields are published together under the lock, so a reader of the tree does not see a new
    // service beside an old class.
    std::lock_guard<std::mutex> guard(TreeLock);
    n->Service = service;
    n->ClassGuid = classGuid;
    n->DriverKey = driverKey;
    n->Manufacturer = reg_string(key, "Mfg");
    n->FriendlyName = reg_string(key, "FriendlyName");
    if (!classGuid.empty())
        n->ClassName = reg_string(ccs("Control\\Class\\" + to_utf8(classGuid)), "Class");
}

// ---- building and starting stacks ----------------------------------------------------------

void set_state(DeviceNode *n, QVK_PNP_NODE_STATE state)
{
    std::lock_guard<std::mutex> guard(TreeLock);
    n->State = state;
}

// The list is swapped out under TreeLock and the references are dropped after it is released, so
// whatever the last dereference sets off does not run with the tree locked. A second call finds an
// empty list and does nothing.
void release_drivers(DeviceNode *n)
{
    std::vector<PDRIVER_OBJECT> drivers;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        drivers.swap(n->Drivers);
    }
    for (PDRIVER_OBJECT d : drivers)
        ObDereferenceObject(d);
}

// The order matters: the drivers must still be referenced while their REMOVE handlers run, so
// release_drivers comes last. The node's state is left for the caller to set.
void send_remove(DeviceNode *n)
{
    send_pnp(n->Pdo, IRP_MN_REMOVE_DEVICE, [](PIO_STACK_LOCATION) {});
    // After a surprise removal the watchers have already had this notice, and the flag keeps them
    // from getting it twice. It is cleared afterwards so that a node which stays in the tree and
    // is started again notifies normally next time.
    if (!n->TargetToldGone)
        notify_target(n, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    n->TargetToldGone = false;
    interfaces_of_pdo_disable(n->Pdo, false);
    release_drivers(n);
}

// Tears down what AddDevice built after a failure, leaving the PDO with its bus.
void fail_node(DeviceNode *n, const char *why, NTSTATUS status)
{
    DbgPrint("PnP: %s %s (0x%08x)\n", to_utf8(n->InstanceId).c_str(), why, (ULONG)status);
    // REMOVE is sent only if something was built: a device attached above the PDO or a driver
    // referenced. With a bare PDO there is nothing to tear down, and only the state changes.
    if (n->Pdo->AttachedDevice != NULL || !n->Drivers.empty())
        send_remove(n);
    set_state(n, QvkNodeFailed);
}

void enumerate(DeviceNode *n);

// Atomic because it may be set on any thread while the PnP thread reads it.
std::atomic<QVK_PNP_NO_DRIVER_ROUTINE> noDriverRoutine{nullptr};

// Loads the drivers of a node and calls their AddDevice routines from the bottom of the stack to
// the top. True means that start_stack may follow; on false the node is already marked, as having
// no driver or as failed.
bool build_stack(DeviceNode *n)
{
    if (n->Service.empty()) {
        // Without a service, a raw-capable PDO or a null-driver node goes on to be started as it
        // stands. No driver is loaded for it and its state does not pass through Initialized.
        if (n->Caps.RawDeviceOK || n->NullDriver)
            return true;
        set_state(n, QvkNodeNoDriver);
        // The pointer is read once, so the test and the call use the same value even if the
        // routine is replaced in between. It is called on the PnP thread with TreeLock released.
        if (QVK_PNP_NO_DRIVER_ROUTINE told = noDriverRoutine.load())
            told(n->InstanceId.c_str());
        return false;
    }
    std::string key = enum_key_path(n->InstanceId);
    std::string classKey =
        n->ClassGuid.empty() ? std::string() : ccs("Control\\Class\\" + to_utf8(n->ClassGuid));
    // Each AddDevice attaches on top of what is there, so list order is stack order: the device's
    // lower filters, the class's lower filters, the function driver, the device's upper filters,
    // the class's upper filters. With lower filter A, service S and upper filter B the stack above
    // the PDO is A, S, B.
    std::vector<std::u16string> order;
    auto add = [&](const std::vector<std::u16string> &list) {
        order.insert(order.end(), list.begin(), list.end());
    };
    add(reg_multi(key, "LowerFilters"));
    if (!classKey.empty())
        add(reg_multi(classKey, "LowerFilters"));
    order.push_back(n->Service);
    add(reg_multi(key, "UpperFilters"));
    if (!classKey.empty())
        add(reg_multi(classKey, "UpperFilters"));
    for (auto &service : order) {
        PDRIVER_OBJECT driver;
        NTSTATUS status = loader_reference_driver(service, &driver);
        if (!NT_SUCCESS(status)) {
            DbgPrint("PnP: driver %s of %s cannot be loaded (0x%08x)\n", to_utf8(service).c_str(),
                     to_utf8(n->InstanceId).c_str(), (ULONG)status);
            fail_node(n, "has a driver that cannot be loaded", status);
            return false;
        }
        PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
        if (addDevice == NULL) {
            // The driver is not yet in the node's list, so fail_node would not release this
            // reference. Drivers added in earlier rounds are released there.
            ObDereferenceObject(driver);
            fail_node(n, "has a driver without AddDevice", STATUS_INVALID_DEVICE_REQUEST);
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(TreeLock);
            // Recorded before AddDevice is called, so that if it fails, fail_node finds the
            // reference and releases it after the REMOVE.
            n->Drivers.push_back(driver);
        }
        status = addDevice(driver, n->Pdo);
        if (!NT_SUCCESS(status)) {
            fail_node(n, "AddDevice failed", status);
            return false;
        }
    }
    set_state(n, QvkNodeInitialized);
    return true;
}

// Asks for resource requirements, lets the stack filter them, then sends START_DEVICE. It serves
// both the first start and the restart after a stop. On failure fail_node has already removed the
// stack and marked the node.
bool start_stack(DeviceNode *n)
{
    ULONG_PTR requirements = 0;
    send_pnp(
        n->Pdo, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, [](PIO_STACK_LOCATION) {}, &requirements);
    // The filter request starts with the original list in Information, so a stack that does not
    // touch it returns the same pointer and the list is not mistaken for a new one.
    ULONG_PTR filtered = requirements;
    NTSTATUS status = send_pnp(
        n->Pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
        [&](PIO_STACK_LOCATION s) {
            s->Parameters.FilterResourceRequirements.IoResourceRequirementList =
                reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(requirements);
        },
        &filtered, requirements);
    // A different pointer means the stack supplied a replacement. The original is freed here and
    // the replacement below, so each block is freed once. If the request failed, its answer is
    // ignored and the original is the one freed.
    if (NT_SUCCESS(status) && filtered != requirements) {
        if (requirements != 0)
            ExFreePool(reinterpret_cast<PVOID>(requirements));
        requirements = filtered;
    }
    if (requirements != 0)
        ExFreePool(reinterpret_cast<PVOID>(requirements));
    // Both lists are zeroed, so drivers are started with a count of 0 resources. They live on this
    // stack, which is enough because send_pnp returns only after the IRP has completed.
    CM_RESOURCE_LIST resources{};
    CM_RESOURCE_LIST translated{};
    status = send_pnp(n->Pdo, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = &resources;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = &translated;
    });
    if (!NT_SUCCESS(status)) {
        fail_node(n, "failed to start", status);
        return false;
    }
    set_state(n, QvkNodeStarted);
    // The stack is complete now, so the answers can differ from those the bare PDO gave.
    query_capabilities(n);
    query_device_state(n);
    return true;
}

// Makes a bus-relative instance id distinct across the machine by adding the parent's depth and a
// hash of its instance id. The same parent gives the same prefix each time, so the device finds
// its old Enum key again. Under the root the depth is 1, and instance "0000" becomes "1&", eight
// hash digits, then "&0&0000".
std::u16string parent_prefix(DeviceNode *parent)
{
    int level = 0;
    for (DeviceNode *p = parent; p != nullptr; p = p->Parent)
        level++;
    // This is 32-bit FNV-1a, fed with one UTF-16 unit per step. A change in the hash or the format
    // would rename such devices and cut them off from their stored keys.
    ULONG hash = 2166136261u;
    for (char16_t c : parent->InstanceId) {
        hash ^= static_cast<ULONG>(c);
        hash *= 16777619u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%x&%08x&0&", level, hash);
    return to_u16(text);
}

// The id becomes part of a registry path, so it must have 1 to 200 characters, none of them a
// control character, a space or a comma. Backslashes are allowed, since they divide the bus name
// from the device name.
bool valid_id(const std::u16string &id)
{
    if (id.empty() || id.size() > 200)
        return false;
    for (char16_t c : id)
        if (c <= 0x20 || c == u',')
            return false;
    return true;
}

// A device its bus reported for the first time: identify it, build and start
// its stack, then enumerate its own children.
void process_new_node(DeviceNode *n)
{
    std::u16string deviceId, instance;
    if (!query_id(n->Pdo, BusQueryDeviceID, deviceId) || !valid_id(deviceId)) {
        // Without an id there is no Enum key to use. The node stays in the tree as failed, under a
        // name made from its PDO's address, so that it can still be seen and found.
        std::lock_guard<std::mutex> guard(TreeLock);
        n->State = QvkNodeFailed;
        char text[40];
        std::snprintf(text, sizeof text, "UNKNOWN\\%p", static_cast<void *>(n->Pdo));
        n->InstanceId = to_u16(text);
        DbgPrint("PnP: device %p reported by %s has no valid device id\n", n->Pdo,
                 to_utf8(n->Parent->InstanceId).c_str());
        return;
    }
    // Must come before the instance id is put together below, which reads UniqueID from these
    // capabilities.
    query_capabilities(n);
    query_id(n->Pdo, BusQueryInstanceID, instance);
    std::vector<std::u16string> hardware, compatible;
    query_ids(n->Pdo, BusQueryHardwareIDs, hardware);
    query_ids(n->Pdo, BusQueryCompatibleIDs, compatible);
    std::u16string description, location;
    query_text(n->Pdo, DeviceTextDescription, description);
    query_text(n->Pdo, DeviceTextLocationInformation, location);
    ULONG_PTR bus = 0;
    bool hasBus = NT_SUCCESS(send_pnp(
                      n->Pdo, IRP_MN_QUERY_BUS_INFORMATION, [](PIO_STACK_LOCATION) {}, &bus)) &&
                  bus != 0;
    PNP_BUS_INFORMATION busInformation{};
    if (hasBus) {
        // The structure is copied by value so that the pool block can be freed at once.
        busInformation = *reinterpret_cast<PPNP_BUS_INFORMATION>(bus);
        ExFreePool(reinterpret_cast<PVOID>(bus));
    }
    ULONG_PTR bootResources = 0;
    if (NT_SUCCESS(send_pnp(
            n->Pdo, IRP_MN_QUERY_RESOURCES, [](PIO_STACK_LOCATION) {}, &bootResources)) &&
        bootResources != 0)
        ExFreePool(reinterpret_cast<PVOID>(bootResources));
    // A bus that gives no instance id gets a fixed one. Two such devices with the same device id
    // under one parent would then share a name, which the check below treats as fatal.
    if (instance.empty())
        instance = u"0000";
    // A unique instance stands alone, as in "Root\X\0000". Otherwise the parent's prefix goes
    // between the last backslash and the instance.
    std::u16string instanceId =
        deviceId + u"\\" + (n->Caps.UniqueID ? instance : parent_prefix(n->Parent) + instance);
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        std::vector<DeviceNode *> all{RootNode};
        // Walks the whole tree by index, because the vector grows, and may move, while it is being
        // read. The new node is already linked in and has to be skipped.
        for (size_t i = 0; i < all.size(); i++) {
            DeviceNode *other = all[i];
            if (other != n && equal_nocase(other->InstanceId, instanceId))
                QvkBugCheck(PNP_DETECTED_FATAL_ERROR, "two devices report the same instance id", 1,
                            (ULONG_PTR)n->Pdo, (ULONG_PTR)other->Pdo, 0);
            all.insert(all.end(), other->Children.begin(), other->Children.end());
        }
        n->DeviceId = deviceId;
        n->InstanceId = instanceId;
        n->HardwareIds = hardware;
        n->CompatibleIds = compatible;
        n->Description = description;
        n->Location = location;
        n->HasBusInformation = hasBus;
        n->BusInformation = busInformation;
    }
    read_instance_key(n);
    if (n->Disabled)
        return;
    if (!build_stack(n))
        return;
    if (!start_stack(n))
        return;
    // Goes down the tree: a bus found here has its own children identified and started before its
    // next sibling is handled.
    enumerate(n);
}

// ---- removal ------------------------------------------------------------------------------

void postorder(DeviceNode *n, std::vector<DeviceNode *> &out)
{
    // Children are listed before their parent, so a teardown that follows the list never removes a
    // bus before the devices on it.
    for (DeviceNode *c : n->Children)
        postorder(c, out);
    out.push_back(n);
}

// Takes a node out of the tree and drops its PDO (its children must be gone).
void delete_node(DeviceNode *n)
{
    // Notifications are told while the node is still whole. After this the node is unlinked and
    // the PDO's back pointer cleared, and only then is the PDO released.
    node_deleted_notifications(n);
    release_drivers(n);
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        if (n->Parent != nullptr) {
            auto &siblings = n->Parent->Children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), n), siblings.end());
        }
        // From here node_of_pdo returns null for this device. Work already queued for it relies on
        // that to notice that the node is gone.
        devobj(n->Pdo)->Node = nullptr;
    }
    interfaces_of_pdo_disable(n->Pdo, true);
    // Drops the reference that the bus's relations list handed over when enumerate created the
    // node.
    ObDereferenceObject(n->Pdo);
    delete n;
}

// The states in which a stack has been started and not yet removed, a stopped or query-removed one
// included. Such a stack is asked before an orderly removal, or told of a surprise one. An
// Initialized node does not count.
bool is_active(QVK_PNP_NODE_STATE s)
{
    return s == QvkNodeStarted || s == QvkNodeStopped || s == QvkNodeQueryStopped || s == QvkNodeQueryRemoved;
}

// REMOVE to a subtree, leaves first, then the nodes leave the tree (the root
// of the subtree only when its bus no longer reports it).
void remove_subtree(DeviceNode *top, bool keepTop)
{
    // The order is taken as a snapshot because delete_node edits the child lists during the loop.
    std::vector<DeviceNode *> order;
    postorder(top, order);
    for (DeviceNode *d : order) {
        // A node below the top that was already removed has had its REMOVE. The top gets one in
        // any case, so that its bus driver can delete a PDO it no longer reports.
        if (d->State != QvkNodeRemoved || d == top)
            send_remove(d);
        if (d == top && keepTop) {
            set_state(d, QvkNodeRemoved);
            std::lock_guard<std::mutex> guard(TreeLock);
            d->RemoveWhenClosed = false;
        } else {
            delete_node(d);
        }
    }
}

void surprise_remove_seen(DeviceNode *top, bool keepTop, std::set<DeviceNode *> &seen);

// The devices outside the subtree that its active devices name in their
// removal relations go before it, surprise-removed too (those their bus still
// reports stay in the tree, removed).
void surprise_remove_relations(const std::vector<DeviceNode *> &subtree, std::set<DeviceNode *> &seen)
{
    std::vector<DeviceNode *> related;
    for (DeviceNode *d : subtree) {
        // Only a stack that is still running is asked for its relations.
        if (!is_active(d->State))
            continue;
        ULONG_PTR info = 0;
        if (!NT_SUCCESS(send_pnp(
                d->Pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
                &info)) ||
            info == 0)
            continue;
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        for (ULONG i = 0; i < relations->Count; i++) {
            DeviceNode *r = node_of(relations->Objects[i]);
            // The list carries a reference for each object. It is dropped once the node is known,
            // and the loop must run to the end so that none is left over.
            ObDereferenceObject(relations->Objects[i]);
            // Devices inside the subtree are handled by the caller, and one named by several
            // devices is collected once.
            if (r != nullptr && std::find(subtree.begin(), subtree.end(), r) == subtree.end() &&
                std::find(related.begin(), related.end(), r) == related.end())
                related.push_back(r);
        }
        ExFreePool(relations);
    }
    for (DeviceNode *r : related) {
        // The order of the two tests matters: a node in the set may have been removed and deleted
        // by an earlier round, so its state must not be read. The set is compared by pointer only.
        if (seen.count(r) != 0 || !is_active(r->State))
            continue;
        surprise_remove_seen(r, r->Reported, seen);
    }
}

// A started device is gone from its bus: SURPRISE_REMOVAL now, REMOVE once no
// file of its subtree is open.
void surprise_remove(DeviceNode *top, bool keepTop)
{
    // One set serves the whole operation, so devices that name each other in their removal
    // relations do not recurse for ever.
    std::set<DeviceNode *> seen;
    surprise_remove_seen(top, keepTop, seen);
}

void surprise_remove_seen(DeviceNode *top, bool keepTop, std::set<DeviceNode *> &seen)
{
    std::vector<DeviceNode *> order;
    postorder(top, order);
    // The subtree is marked before its relations are followed, so a relation that leads back here
    // finds it already taken.
    seen.insert(order.begin(), order.end());
    surprise_remove_relations(order, seen);
    LONG files = 0;
    for (DeviceNode *d : order) {
        if (is_active(d->State)) {
            send_pnp(d->Pdo, IRP_MN_SURPRISE_REMOVAL, [](PIO_STACK_LOCATION) {});
            interfaces_of_pdo_disable(d->Pdo, false);
            set_state(d, QvkNodeSurpriseRemoved);
            // The device is gone: its watchers close the files they hold
            // now, or its REMOVE would wait for them.
            d->TargetToldGone = true;
            // Sent before the open files are counted below, so handles that watchers close in
            // answer to it no longer hold up the REMOVE.
            notify_target(d, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
        }
        files += open_files(d);
    }
    if (files > 0) {
        std::lock_guard<std::mutex> guard(TreeLock);
        // The pending REMOVE is noted on the top node only. pnp_file_closed climbs to it from the
        // device whose file closed and finishes the job when the count for the whole subtree
        // reaches 0.
        top->RemoveWhenClosed = true;
        return;
    }
    remove_subtree(top, keepTop);
}

// Picks the removal for a child its bus stopped reporting. A running stack is surprise-removed
// first; one that never started, failed or was removed earlier goes straight to REMOVE and leaves
// the tree.
void remove_missing(DeviceNode *child)
{
    if (child->State == QvkNodeSurpriseRemoved && child->RemoveWhenClosed)
        return; // its REMOVE comes with the last close
    if (child->State == QvkNodeRemoved || child->State == QvkNodeFailed || child->State == QvkNodeNoDriver ||
        child->State == QvkNodeUninitialized) {
        remove_subtree(child, false);
        return;
    }
    if (is_active(child->State) || child->State == QvkNodeSurpriseRemoved)
        surprise_remove(child, false);
    else
        remove_subtree(child, false);
}

// ---- enumeration -----------------------------------------------------------------------------

void enumerate(DeviceNode *n)
{
    // A bus that is not started is not asked for its children. This also covers queued requests
    // whose device was stopped or removed while they waited.
    if (n != RootNode && n->State != QvkNodeStarted)
        return;
    ULONG_PTR info = 0;
    NTSTATUS status = send_pnp(
        n->Pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
    if (!NT_SUCCESS(status))
        return; // not a bus, or the bus failed: the children stay as they are
    std::vector<PDEVICE_OBJECT> reported;
    if (info != 0) {
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        for (ULONG i = 0; i < relations->Count; i++) {
            PDEVICE_OBJECT pdo = relations->Objects[i];
            // The bus referenced each entry, so a repeated PDO carries a second reference that
            // must be dropped. From here on the vector holds one reference for each distinct PDO.
            if (std::find(reported.begin(), reported.end(), pdo) != reported.end())
                ObDereferenceObject(pdo); // reported twice
            else
                reported.push_back(pdo);
        }
        ExFreePool(relations);
    }
    std::vector<DeviceNode *> added, missing;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        for (DeviceNode *c : n->Children) {
            // The flag is kept for later: query_remove and the surprise removal use it to decide
            // whether a removed node stays in the tree or is deleted.
            c->Reported = std::find(reported.begin(), reported.end(), c->Pdo) != reported.end();
            if (!c->Reported)
                missing.push_back(c);
        }
        for (PDEVICE_OBJECT pdo : reported) {
            auto it = std::find_if(n->Children.begin(), n->Children.end(),
                                   [&](DeviceNode *c) { return c->Pdo == pdo; });
            if (it != n->Children.end()) {
                // The node already owns a reference from the time it was created.
                ObDereferenceObject(pdo);
                continue;
            }
            if (devobj(pdo)->Node != nullptr) {
                DbgPrint("PnP: %p reported by two buses; ignored\n", pdo);
                ObDereferenceObject(pdo);
                continue;
            }
            auto *child = new DeviceNode;
            child->Parent = n;
            child->Pdo = pdo; // the relations' reference
            devobj(pdo)->Node = child;
            pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
            n->Children.push_back(child);
            added.push_back(child);
        }
    }
    // Missing devices go before new ones are processed: a device plugged in again under a new PDO
    // brings the instance id of its old node, and process_new_node stops the system when two nodes
    // share one.
    for (DeviceNode *c : missing)
        remove_missing(c);
    for (DeviceNode *c : added)
        process_new_node(c);
}

DeviceNode *node_of_pdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(TreeLock);
    return devobj(pdo)->Node;
}

// ---- orderly removal, stop -----------------------------------------------------------------------

void collect_removal(DeviceNode *n, std::vector<DeviceNode *> &out, std::set<DeviceNode *> &seen)
{
    // A node reached again is skipped, which ends cycles of removal relations and keeps each node
    // in the list once.
    if (!seen.insert(n).second)
        return;
    // Removal relations go before the device itself.
    ULONG_PTR info = 0;
    if (NT_SUCCESS(send_pnp(
            n->Pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
            [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; },
            &info)) &&
        info != 0) {
        auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        std::vector<DeviceNode *> related;
        for (ULONG i = 0; i < relations->Count; i++) {
            DeviceNode *r = node_of(relations->Objects[i]);
            ObDereferenceObject(relations->Objects[i]);
            if (r != nullptr)
                related.push_back(r);
        }
        // The related nodes were copied out, so the block can be freed before the recursion, which
        // may ask many more stacks.
        ExFreePool(relations);
        for (DeviceNode *r : related)
            collect_removal(r, out, seen);
    }
    for (DeviceNode *c : n->Children)
        collect_removal(c, out, seen);
    // The node comes after its relations and its children. If A has the child B and names R as a
    // removal relation, the list is R, B, A.
    out.push_back(n);
}

// Works in two passes over the same order. The first asks watchers and drivers, and changes
// nothing that cannot be taken back; the second removes, and runs only when no one refused. A veto
// is returned as the status that caused it, with its kind and device in vetoOut if the caller
// passed one.
NTSTATUS query_remove(DeviceNode *n, QVK_PNP_VETO *vetoOut = nullptr)
{
    std::vector<DeviceNode *> order;
    std::set<DeviceNode *> seen;
    collect_removal(n, order, seen);
    std::vector<DeviceNode *> queried;
    NTSTATUS veto = STATUS_SUCCESS;
    DeviceNode *vetoer = nullptr;
    for (DeviceNode *d : order) {
        if (d->State == QvkNodeRemoved)
            continue;
        ULONG vetoType = QvkPnpVetoDriver;
        // Watchers are asked first, which gives them the chance to close their handles before open
        // files are counted.
        veto = notify_target(d, GUID_TARGET_DEVICE_QUERY_REMOVE);
        // A device that its watchers still hold open after they were told
        // cannot go: its drivers are not even asked.
        if (NT_SUCCESS(veto) && is_active(d->State) && open_files(d) > 0) {
            veto = STATUS_DEVICE_BUSY;
            vetoType = QvkPnpVetoOutstandingOpen;
        } else if (NT_SUCCESS(veto) && is_active(d->State)) {
            veto = send_pnp(d->Pdo, IRP_MN_QUERY_REMOVE_DEVICE, [](PIO_STACK_LOCATION) {});
            vetoType = QvkPnpVetoDevice;
        }
        if (!NT_SUCCESS(veto)) {
            vetoer = d;
            if (vetoOut) {
                vetoOut->Type = vetoType;
                vetoOut->Name = d->InstanceId;
            }
            break;
        }
        // Remembered so that a later veto can be undone for this device too.
        queried.push_back(d);
        if (is_active(d->State))
            set_state(d, QvkNodeQueryRemoved);
    }
    if (vetoer != nullptr) {
        DbgPrint("PnP: removal of %s vetoed by %s (0x%08x)\n", to_utf8(n->InstanceId).c_str(),
                 to_utf8(vetoer->InstanceId).c_str(), (ULONG)veto);
        // The device that refused is cancelled as well, since its watchers, and perhaps its
        // drivers, have already seen the query.
        queried.push_back(vetoer);
        // Undone in reverse, so a parent is running again before its children and relations are.
        for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
            DeviceNode *d = *it;
            if (is_active(d->State))
                send_pnp(d->Pdo, IRP_MN_CANCEL_REMOVE_DEVICE, [](PIO_STACK_LOCATION) {});
            if (d->State == QvkNodeQueryRemoved)
                set_state(d, QvkNodeStarted);
            notify_target(d, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
        }
        return veto;
    }
    for (DeviceNode *d : order) {
        if (d->State == QvkNodeRemoved)
            continue;
        // Read before the REMOVE and used after the children are deleted, to decide whether the
        // node itself may stay.
        bool reported = d->Reported;
        // Its children came earlier in `order` and are removed already; their
        // nodes go with their bus.
        send_remove(d);
        set_state(d, QvkNodeRemoved);
        // Walks a copy, because delete_node takes each child out of the original list.
        for (DeviceNode *c : std::vector<DeviceNode *>(d->Children))
            delete_node(c);
        if (!reported && d != RootNode)
            delete_node(d);
    }
    return STATUS_SUCCESS;
}

// Sends QUERY_STOP, STOP and then START to the same stack, with no driver unloaded and no device
// object rebuilt. Only a started node qualifies. A refused query is followed by CANCEL_STOP and
// leaves the state at started.
NTSTATUS stop_and_restart(DeviceNode *n)
{
    if (n->State != QvkNodeStarted)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = send_pnp(n->Pdo, IRP_MN_QUERY_STOP_DEVICE, [](PIO_STACK_LOCATION) {});
    if (!NT_SUCCESS(status)) {
        send_pnp(n->Pdo, IRP_MN_CANCEL_STOP_DEVICE, [](PIO_STACK_LOCATION) {});
        return status;
    }
    set_state(n, QvkNodeQueryStopped);
    send_pnp(n->Pdo, IRP_MN_STOP_DEVICE, [](PIO_STACK_LOCATION) {});
    set_state(n, QvkNodeStopped);
    return start_stack(n) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Takes a node's stack away (the node stays) and sets or clears
// CONFIGFLAG_DISABLED in its Enum key; a veto of the removal is returned and
// changes nothing.
NTSTATUS unstack_node(DeviceNode *n, bool disabled)
{
    if (is_active(n->State)) {
        NTSTATUS veto = query_remove(n);
        if (!NT_SUCCESS(veto))
            return veto;
    }
    // After an orderly removal the list is already empty. This covers a node that was not active
    // but still holds driver references.
    release_drivers(n);
    if (auto reg = machine_registry()) {
        uint32_t configFlags = 0;
        std::string key = enum_key_path(n->InstanceId);
        reg->get_dword(key, "ConfigFlags", configFlags);
        // Only the disabled bit changes: flags of 0x21 become 0x20 when the device is enabled. The
        // value is written back only if it differs.
        uint32_t wanted = disabled ? configFlags | kConfigFlagDisabled : configFlags & ~kConfigFlagDisabled;
        if (wanted != configFlags)
            reg->set_dword(key, "ConfigFlags", wanted);
    }
    std::lock_guard<std::mutex> guard(TreeLock);
    n->Disabled = disabled;
    // A disabled node counts as removed. Otherwise it becomes uninitialized, ready for start_node
    // to build its stack.
    n->State = disabled ? QvkNodeRemoved : QvkNodeUninitialized;
    return STATUS_SUCCESS;
}

// A node without a stack gets one from its Enum key as it now stands; a
// started one is removed first.
NTSTATUS start_node(DeviceNode *n)
{
    if (n == RootNode)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = unstack_node(n, false);
    if (!NT_SUCCESS(status))
        return status;
    // Read again so that a service or filter changed since the last start takes effect. This has
    // to follow unstack_node, which clears the disabled bit in the same key.
    read_instance_key(n);
    if (!build_stack(n) || !start_stack(n))
        return STATUS_UNSUCCESSFUL;
    enumerate(n);
    return STATUS_SUCCESS;
}

// Refuses the root and a device whose stack reported that it cannot be disabled. Otherwise the
// result is that of the removal, a veto included.
NTSTATUS disable_node(DeviceNode *n)
{
    if (n == RootNode || (n->DeviceState & PNP_DEVICE_NOT_DISABLEABLE))
        return STATUS_INVALID_DEVICE_REQUEST;
    return unstack_node(n, true);
}

void invalidate_state(DeviceNode *n)
{
    if (n->State != QvkNodeStarted)
        return;
    query_device_state(n);
    if (n->DeviceState & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED)) {
        DbgPrint("PnP: %s reports itself %s\n", to_utf8(n->InstanceId).c_str(),
                 (n->DeviceState & PNP_DEVICE_FAILED) ? "failed" : "removed");
        // The bus may still report the device, so the node is kept. If files are open it stays
        // surprise-removed for now, and the state is changed to failed only when the removal
        // finished here.
        surprise_remove(n, true);
        if (n->State == QvkNodeRemoved)
            set_state(n, QvkNodeFailed);
    }
}

// ---- the root enumerator ---------------------------------------------------------------------------

PDRIVER_OBJECT rootDriver = nullptr;
// The device the root node stands for. root_pnp compares against it to tell requests to the bus
// itself from requests to the devices it lists.
PDEVICE_OBJECT rootPdo = nullptr;

// What the root bus driver remembers about one PDO it created. Reported says whether the last look
// at Enum\Root still found the device, and decides whether a REMOVE deletes the PDO or leaves it
// for a later start.
struct RootChild {
    std::u16string DeviceId; // "Root\LEGACY_X"
    std::u16string Instance; // "0000"
    bool Reported = true;
};
// Guards rootChildren, which the PnP thread changes and root_pnp reads on whatever thread a
// request arrives.
std::mutex rootLock;
std::map<PDEVICE_OBJECT, RootChild> rootChildren;

// Returns a pool block that the receiver of the IRP frees, or NULL when memory is short. With
// multi a second terminator is added, so three characters take five.
PVOID pool_copy(std::u16string_view text, bool multi)
{
    size_t chars = text.size() + 1 + (multi ? 1 : 0);
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kPnpTag));
    if (buffer == NULL)
        return NULL;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    if (multi)
        buffer[text.size() + 1] = 0;
    return buffer;
}

// Joins the list with NULs and leaves both final terminators to pool_copy. {"A", "B"} becomes
// "A\0B\0", loses its last NUL, and is copied as "A\0B\0\0". An empty list gives NULL, which
// root_pnp treats as nothing to report.
PVOID pool_multi(const std::vector<std::u16string> &list)
{
    std::u16string joined;
    for (auto &s : list) {
        joined += s;
        joined.push_back(0);
    }
    if (joined.empty())
        return NULL;
    joined.pop_back();
    return pool_copy(joined, true);
}

// Brings the root's children in line with Enum\Root and reports them.
PDEVICE_RELATIONS root_relations()
{
    // The registry is read in full before rootLock is taken. If Enum\Root cannot be opened the
    // list is empty, and the children known so far all count as no longer reported.
    std::vector<RootChild> listed;
    auto reg = machine_registry();
    reg::Key root;
    if (reg != nullptr && reg->open_key(ccs("Enum\\Root"), root) == reg::Status::ok) {
        reg::SubkeyEntry device;
        for (uint32_t i = 0; reg->enum_key(root, i, device) == reg::Status::ok; i++) {
            reg::Key deviceKey;
            if (reg->open_key(root, device.name, deviceKey) != reg::Status::ok)
                continue;
            reg::SubkeyEntry instance;
            for (uint32_t j = 0; reg->enum_key(deviceKey, j, instance) == reg::Status::ok; j++)
                listed.push_back({to_u16("Root\\" + device.name), to_u16(instance.name), true});
        }
    }
    std::vector<PDEVICE_OBJECT> pdos;
    std::lock_guard<std::mutex> guard(rootLock);
    // Everything is marked as gone first, and what the registry still lists is marked again below.
    // What stays false is left out of the answer, and enumerate then removes it.
    for (auto &[pdo, child] : rootChildren)
        child.Reported = false;
    for (auto &l : listed) {
        PDEVICE_OBJECT found = nullptr;
        // Matching ignores case and reuses the existing PDO, so a device keeps its identity, and
        // its node, from one enumeration to the next.
        for (auto &[pdo, child] : rootChildren)
            if (equal_nocase(child.DeviceId, l.DeviceId) && equal_nocase(child.Instance, l.Instance))
                found = pdo;
        if (found == nullptr) {
            if (!NT_SUCCESS(IoCreateDevice(rootDriver, 0, NULL, FILE_DEVICE_UNKNOWN,
                                           FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &found)))
                continue;
            found->Flags &= ~DO_DEVICE_INITIALIZING;
            rootChildren[found] = l;
        }
        rootChildren[found].Reported = true;
        pdos.push_back(found);
    }
    // DEVICE_RELATIONS already has room for one object, so three devices need two extra pointers,
    // and an empty answer still takes the full structure.
    SIZE_T size = sizeof(DEVICE_RELATIONS) + (pdos.empty() ? 0 : (pdos.size() - 1) * sizeof(PDEVICE_OBJECT));
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kPnpTag));
    if (relations == NULL)
        return NULL;
    relations->Count = static_cast<ULONG>(pdos.size());
    for (size_t i = 0; i < pdos.size(); i++) {
        // The receiver of the list owns one reference for each object and drops it, or keeps it in
        // a new node.
        ObReferenceObject(pdos[i]);
        relations->Objects[i] = pdos[i];
    }
    return relations;
}

NTSTATUS root_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Requests not handled below complete with the status and information they arrived with.
    // send_pnp sets STATUS_NOT_SUPPORTED beforehand, so its callers see those as unsupported.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    if (device == rootPdo) {
        if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
            stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            PDEVICE_RELATIONS relations = root_relations();
            status = relations != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            info = reinterpret_cast<ULONG_PTR>(relations);
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = info;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    RootChild child;
    {
        std::lock_guard<std::mutex> guard(rootLock);
        // A copy is taken under the lock, so the rest of the function can read the registry
        // without holding it.
        child = rootChildren[device];
    }
    std::string key = enum_key_path(child.DeviceId + u"\\" + child.Instance);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        status = STATUS_SUCCESS;
        bool gone;
        {
            std::lock_guard<std::mutex> guard(rootLock);
            // A device still listed keeps its PDO and its entry, so that it can be started again.
            // One that is no longer listed loses both.
            gone = !rootChildren[device].Reported;
            if (gone)
                rootChildren.erase(device);
        }
        irp->IoStatus.Status = status;
        // This case completes the request itself, because the device must not be deleted until the
        // IRP is finished with. Neither may be touched after that.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (gone)
            IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_ID: {
        PVOID answer = NULL;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            answer = pool_copy(child.DeviceId, false);
            break;
        case BusQueryInstanceID:
            answer = pool_copy(child.Instance, false);
            break;
        case BusQueryHardwareIDs:
            answer = pool_multi(reg_multi(key, "HardwareID"));
            break;
        case BusQueryCompatibleIDs:
            answer = pool_multi(reg_multi(key, "CompatibleIDs"));
            break;
        default:
            break;
        }
        // With no answer the incoming status stands, so a missing id and a failed allocation look
        // the same to the caller.
        if (answer != NULL) {
            status = STATUS_SUCCESS;
            info = reinterpret_cast<ULONG_PTR>(answer);
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // Makes process_new_node use the instance as it is. The node's id is then "Root\X\0000",
        // the very key under Enum that the device was read from.
        caps->UniqueID = 1;
        caps->SilentInstall = 1;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            std::u16string desc = reg_string(key, "DeviceDesc");
            if (!desc.empty()) {
                PVOID answer = pool_copy(desc, false);
                if (answer != NULL) {
                    status = STATUS_SUCCESS;
                    info = reinterpret_cast<ULONG_PTR>(answer);
                }
            }
        }
        break;
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        status = STATUS_SUCCESS;
        info = 0;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag));
            if (relations == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                relations->Count = 1;
                relations->Objects[0] = device;
                // As with bus relations, the receiver drops this reference.
                ObReferenceObject(device);
                status = STATUS_SUCCESS;
                info = reinterpret_cast<ULONG_PTR>(relations);
            }
        }
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS root_power(PDEVICE_OBJECT, PIRP irp)
{
    // The next power IRP must be let through before this one is completed, by the rules for power
    // handling in this driver model.
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        status = STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Opening and closing always succeed, since the root driver keeps nothing for each file.
NTSTATUS root_create_close(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS root_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = root_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = root_power;
    driver->MajorFunction[IRP_MJ_CREATE] = root_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = root_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = root_create_close;
    return STATUS_SUCCESS;
}

// Tells each started stack that the system is shutting down, children before their parents so that
// a bus still has power while its devices are told. The root node itself is skipped and the
// drivers' answers are not checked.
void power_off(DeviceNode *n)
{
    for (DeviceNode *c : n->Children)
        power_off(c);
    if (n == RootNode || n->State != QvkNodeStarted)
        return;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(n->Pdo);
    PIRP irp = allocate_must_succeed(top->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = IRP_MN_SET_POWER;
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = PowerSystemShutdown;
    stack->Parameters.Power.ShutdownType = PowerActionShutdownOff;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_completion, &event, TRUE, TRUE, TRUE);
    if (PoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    // signal_completion kept the IRP from being finished, so it has to be freed here, as in
    // send_pnp.
    IoFreeIrp(irp);
    ObDereferenceObject(top);
}

const char *state_name(QVK_PNP_NODE_STATE s)
{
    switch (s) {
    case QvkNodeUninitialized:
        return "uninitialized";
    case QvkNodeInitialized:
        return "initialized";
    case QvkNodeStarted:
        return "started";
    case QvkNodeQueryStopped:
        return "query-stopped";
    case QvkNodeStopped:
        return "stopped";
    case QvkNodeQueryRemoved:
        return "query-removed";
    case QvkNodeSurpriseRemoved:
        return "surprise-removed";
    case QvkNodeRemoved:
        return "removed";
    case QvkNodeFailed:
        return "failed";
    case QvkNodeNoDriver:
        return "no driver";
    }
    // Reached only for a value that is none of the named states.
    return "?";
}

// The caller holds TreeLock. stack_of takes DeviceDatabaseLock inside it, which fits the order of
// the two locks.
void tree_text(DeviceNode *n, int depth, std::string &out)
{
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    out += indent + to_utf8(n->InstanceId) + "  [" + state_name(n->State) + "]";
    if (!n->Service.empty())
        out += "  service=" + to_utf8(n->Service);
    out += "\n";
    std::vector<PDEVICE_OBJECT> stack = stack_of(n->Pdo);
    // stack_of lists from the bottom up, and the text shows the top of the stack first.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        PDEVICE_OBJECT d = *it;
        std::u16string name = device_name(d);
        char flags[64];
        std::snprintf(flags, sizeof flags, " flags=0x%x type=0x%x", (unsigned)d->Flags,
                      (unsigned)d->DeviceType);
        out += indent + "    " + to_utf8(driver_private(d->DriverObject)->ServiceName) + " " +
               (name.empty() ? std::string("(unnamed)") : to_utf8(name)) + flags + "\n";
    }
    for (DeviceNode *c : n->Children)
        tree_text(c, depth + 1, out);
}

// Looks at a node before its children, ignoring case. The caller holds TreeLock, or runs on the
// PnP thread.
DeviceNode *find_node(DeviceNode *n, std::u16string_view instance)
{
    if (equal_nocase(n->InstanceId, instance))
        return n;
    for (DeviceNode *c : n->Children)
        if (DeviceNode *f = find_node(c, instance))
            return f;
    return nullptr;
}

// Runs an action on a node named by instance id, on the PnP thread; the
// result comes back to the caller.
NTSTATUS node_action(PCWSTR instance, const std::function<NTSTATUS(DeviceNode *)> &action)
{
    if (instance == NULL)
        return STATUS_INVALID_PARAMETER;
    std::u16string id(instance);
    // Stays as it is when no node has that id, and also when the thread is stopping and the queue
    // drops the work.
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    pnp_queue(
        [&] {
            // The work refers to locals of the waiting caller, which is sound only because
            // pnp_queue is told to wait. TreeLock covers just the search, since the actions take
            // it themselves.
            DeviceNode *n;
            {
                std::lock_guard<std::mutex> guard(TreeLock);
                n = RootNode == nullptr ? nullptr : find_node(RootNode, id);
            }
            if (n != nullptr)
                result = action(n);
        },
        true);
    return result;
}

} // namespace

// Returns null if the registry cannot be reached. The callers here then work without stored
// settings.
std::shared_ptr<reg::Registry> machine_registry()
{
    std::shared_ptr<reg::Registry> reg;
    if (reg::Registry::local(reg) != reg::Status::ok)
        return nullptr;
    return reg;
}

std::string enum_key_path(std::u16string_view instanceId)
{
    return ccs("Enum\\" + to_utf8(instanceId));
}

// Sends one PnP request to the top of the stack over pdo and waits for it to complete. The setup
// callback fills in the parameters after the major and minor codes are set. Information is handed
// back even on failure, so callers check the status before they use it as a pointer.
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &setup,
                  ULONG_PTR *information, ULONG_PTR initialInformation)
{
    // The reference keeps the top device in existence until the IRP is done, even if a REMOVE
    // detaches it on the way.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = allocate_must_succeed(top->StackSize);
    // A PnP IRP must start with this status: drivers that do not handle it pass it on unchanged,
    // and the sender can then tell "not handled" from success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = initialInformation;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    setup(stack);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_completion, &event, TRUE, TRUE, TRUE);
    // The event is waited for only if the call is pending. Otherwise the completion routine has
    // already run, and either way the result is read from the IRP, not from the call's return
    // value.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

bool on_pnp_thread()
{
    return pnpThread != nullptr && PsGetCurrentThread() == pnpThread;
}

// Without wait the work is only queued. With wait the caller blocks until it has run, so it may
// pass references to its own locals. Work that arrives after the stop began is dropped in silence.
void pnp_queue(std::function<void()> work, bool wait)
{
    // The PnP thread would wait for itself here, so the work runs at once, ahead of what is
    // queued.
    if (wait && on_pnp_thread()) {
        work();
        return;
    }
    if (!wait) {
        std::lock_guard<std::mutex> guard(queueLock);
        if (stopping)
            return;
        queue.push_back(std::move(work));
        queueChanged.notify_all();
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (stopping)
            return;
        // Captures the caller's work and event by reference. Both outlive the item because the
        // caller waits on the event below.
        queue.push_back([&] {
            work();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        queueChanged.notify_all();
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
}

std::u16string node_instance_id(DeviceNode *node)
{
    std::lock_guard<std::mutex> guard(TreeLock);
    return node->InstanceId;
}

void pnp_initialize()
{
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // Allows the manager to be started again after pnp_stop_thread.
        stopping = false;
    }
    if (!NT_SUCCESS(create_driver_object(u"PnpManager", root_entry, &rootDriver)))
        QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "cannot create the PnP manager's driver", 0, 0, 0, 0);
    root_entry(rootDriver, NULL);
    driver_private(rootDriver)->Initialized = true;
    if (!NT_SUCCESS(IoCreateDevice(rootDriver, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                                   FALSE, &rootPdo)))
        QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "cannot create the root device", 0, 0, 0, 0);
    rootPdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The root node is made by hand because no bus reports it. It counts as started from the
    // outset, and enumerate accepts it without looking at its state.
    auto *root = new DeviceNode;
    root->Pdo = rootPdo;
    // The node's own reference, apart from the device's existence as created. pnp_stop_thread
    // drops it before it deletes the device.
    ObReferenceObject(rootPdo);
    root->InstanceId = u"HTREE\\ROOT\\0";
    root->DeviceId = u"HTREE\\ROOT";
    root->State = QvkNodeStarted;
    root->Caps.Size = sizeof root->Caps;
    root->Caps.Address = root->Caps.UINumber = 0xFFFFFFFF;
    devobj(rootPdo)->Node = root;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        RootNode = root;
    }
    if (!NT_SUCCESS(
            PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, NULL, NULL, NULL, pnp_thread_main, NULL)))
        QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "cannot start the PnP thread", 0, 0, 0, 0);
    PVOID thread;
    // The thread object is kept as well as the handle, because on_pnp_thread compares it with the
    // current thread and the shutdown waits on it.
    ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    pnpThread = static_cast<PETHREAD>(thread);
}

// Sends the power-off first, while the stacks are whole, then removes all the devices below the
// root. It waits for the work, so the device stacks are gone when it returns.
void pnp_shutdown_tree()
{
    pnp_queue(
        [] {
            if (RootNode == nullptr)
                return;
            power_off(RootNode);
            {
                std::lock_guard<std::mutex> guard(rootLock);
                // Makes root_pnp treat the coming REMOVE as final and delete each PDO, though the
                // registry still lists it.
                for (auto &[pdo, child] : rootChildren)
                    child.Reported = false;
            }
            // Both loops walk a copy of the child list, the second because remove_subtree takes
            // nodes out of the original.
            for (DeviceNode *c : std::vector<DeviceNode *>(RootNode->Children)) {
                std::lock_guard<std::mutex> guard(TreeLock);
                c->Reported = false;
            }
            for (DeviceNode *c : std::vector<DeviceNode *>(RootNode->Children))
                remove_subtree(c, false);
        },
        true);
    // What the removals queued runs before the drivers are unloaded: a
    // notification unregistered from its own callback is freed here, and its
    // file object's close goes to a device whose driver is about to go.
    pnp_queue([] {}, true);
}

// Call this after pnp_shutdown_tree: only the root node is deleted here, not any children it might
// still have. It must not run on the PnP thread, which it waits for.
void pnp_stop_thread()
{
    {
        std::lock_guard<std::mutex> guard(queueLock);
        stopping = true;
        queueChanged.notify_all();
    }
    if (pnpThread != nullptr) {
        KeWaitForSingleObject(pnpThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(pnpThread);
        pnpThread = nullptr;
    }
    if (threadHandle != nullptr) {
        ZwClose(threadHandle);
        threadHandle = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // The thread has ended, so nothing left in the queue could run any more.
        queue.clear();
    }
    DeviceNode *root;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        root = RootNode;
        RootNode = nullptr;
    }
    if (root != nullptr) {
        // The node is taken apart from its device before either is deleted, and the device goes
        // before the driver object that owns it.
        devobj(root->Pdo)->Node = nullptr;
        ObDereferenceObject(root->Pdo);
        delete root;
    }
    {
        std::lock_guard<std::mutex> guard(rootLock);
        rootChildren.clear();
    }
    if (rootPdo != nullptr) {
        IoDeleteDevice(rootPdo);
        rootPdo = nullptr;
    }
    if (rootDriver != nullptr) {
        delete_driver_object(rootDriver);
        rootDriver = nullptr;
    }
    notifications_shutdown();
    interfaces_shutdown();
}

void pnp_device_deleted(PDEVICE_OBJECT device)
{
    interfaces_of_pdo_disable(device, true);
}

// The second half of a delayed surprise removal. It finds the node that holds the pending REMOVE
// and lets the PnP thread decide whether this was the last file.
void pnp_file_closed(PDEVICE_OBJECT device)
{
    DeviceNode *n;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        n = devobj(attachment_base(device))->Node;
        if (n == nullptr)
            return;
        // The top of a surprise-removed subtree holds the pending REMOVE.
        while (n != nullptr && !n->RemoveWhenClosed)
            n = n->Parent;
        if (n == nullptr)
            return;
    }
    PDEVICE_OBJECT pdo = n->Pdo;
    // The PDO and not the node is carried into the queue: the node may be deleted before the work
    // runs, while the reference keeps the PDO valid for the new lookup.
    ObReferenceObject(pdo);
    pnp_queue([pdo] {
        DeviceNode *top = node_of_pdo(pdo);
        ObDereferenceObject(pdo);
        // Several closes can queue this work, and the first to find no open files finishes the
        // removal. Later ones see no node, or a cleared flag, and stop.
        if (top == nullptr || !top->RemoveWhenClosed)
            return;
        std::vector<DeviceNode *> order;
        postorder(top, order);
        LONG files = 0;
        for (DeviceNode *d : order)
            files += open_files(d);
        // If another file of the subtree is still open nothing is done, and that file's close
        // comes through here again.
        if (files == 0)
            remove_subtree(top, top->Reported);
    });
}

} // namespace qv::io

namespace qv::io
{
namespace
{

// Queues work on a device's node, looked up again when the work runs (the
// device may have left the tree by then). False when it is in none now.
bool queue_on_node(PDEVICE_OBJECT pdo, void (*work)(DeviceNode *))
{
    if (pdo == NULL || node_of_pdo(pdo) == nullptr)
        return false;
    // Held until the lookup inside the work, so the pointer stays valid however long the queue is.
    ObReferenceObject(pdo);
    pnp_queue([pdo, work] {
        DeviceNode *n = node_of_pdo(pdo);
        ObDereferenceObject(pdo);
        if (n != nullptr)
            work(n);
    });
    return true;
}

// Runs on the PnP thread, which alone changes the tree: the children seen
// after a node's enumeration stay while they are walked.
void enumerate_subtree(DeviceNode *n)
{
    enumerate(n);
    std::vector<PDEVICE_OBJECT> children;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        for (DeviceNode *c : n->Children)
            if (c->State == QvkNodeStarted) {
                // Each child is looked up again before its turn, because handling an earlier one
                // can remove it. The reference keeps the PDO valid until then.
                ObReferenceObject(c->Pdo);
                children.push_back(c->Pdo);
            }
    }
    for (PDEVICE_OBJECT pdo : children) {
        DeviceNode *c = node_of_pdo(pdo);
        if (c != nullptr)
            enumerate_subtree(c);
        ObDereferenceObject(pdo);
    }
}

} // namespace
} // namespace qv::io

using namespace qv::io;

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    if (Type != BusRelations)
        return; // the other relations are queried when they are needed
    if (!queue_on_node(DeviceObject, enumerate))
        DbgPrint("IoInvalidateDeviceRelations: %p is not a PnP device; ignored\n", DeviceObject);
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    queue_on_node(PhysicalDeviceObject, invalidate_state);
}

// Returns before the work has run. A null device means the whole tree, starting from the root.
VOID QvkPnpReenumerateSubtree(PDEVICE_OBJECT Pdo)
{
    if (Pdo != NULL)
        queue_on_node(Pdo, enumerate_subtree);
    else if (RootNode != nullptr)
        pnp_queue([] { enumerate_subtree(RootNode); });
}

// Waits, so when it returns the devices under Enum\Root have been found and their start attempted.
// The status does not tell whether each of them started.
NTSTATUS QvkPnpEnumerateRoot(VOID)
{
    if (RootNode == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    pnp_queue([] { enumerate(RootNode); }, true);
    return STATUS_SUCCESS;
}

VOID QvkPnpSetNoDriverRoutine(QVK_PNP_NO_DRIVER_ROUTINE Routine)
{
    noDriverRoutine.store(Routine);
}

// Idle means that nothing is queued and nothing is running. Called from work on the PnP thread it
// would wait out the full timeout, since that work itself counts as busy.
NTSTATUS QvkPnpWaitIdle(ULONG TimeoutMs)
{
    std::unique_lock<std::mutex> guard(queueLock);
    bool idle = queueChanged.wait_for(guard, std::chrono::milliseconds(TimeoutMs),
                                      [] { return queue.empty() && !busy; });
    return idle ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// The device returned carries a reference that the caller must drop.
PDEVICE_OBJECT QvkPnpFindDevice(PCWSTR InstanceId)
{
    if (InstanceId == NULL)
        return NULL;
    std::lock_guard<std::mutex> guard(TreeLock);
    DeviceNode *n = RootNode == nullptr ? nullptr : find_node(RootNode, InstanceId);
    if (n == nullptr)
        return NULL;
    ObReferenceObject(n->Pdo);
    return n->Pdo;
}

// An unknown id gives the same answer as a removed device, so the two cannot be told apart here.
QVK_PNP_NODE_STATE QvkPnpNodeState(PCWSTR InstanceId)
{
    if (InstanceId == NULL)
        return QvkNodeRemoved;
    std::lock_guard<std::mutex> guard(TreeLock);
    DeviceNode *n = RootNode == nullptr ? nullptr : find_node(RootNode, InstanceId);
    return n == nullptr ? QvkNodeRemoved : n->State;
}

NTSTATUS QvkPnpQueryRemoveDevice(PCWSTR InstanceId)
{
    return node_action(InstanceId, [](DeviceNode *n) {
        if (n == RootNode)
            return STATUS_INVALID_DEVICE_REQUEST;
        return query_remove(n);
    });
}

// Reads under TreeLock on the caller's thread, so it does not wait for queued work and may show a
// device in the middle of a change. An empty id selects the root.
NTSTATUS QvkPnpNodeInfo(PCWSTR InstanceId, QVK_PNP_NODE_INFO *Info)
{
    if (InstanceId == NULL || Info == NULL)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(TreeLock);
    DeviceNode *n = RootNode == nullptr ? nullptr
                    : *InstanceId == 0  ? RootNode
                                        : find_node(RootNode, InstanceId);
    if (n == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    Info->State = n->State;
    Info->Disabled = n->Disabled;
    // A null-driver node counts as having a service, although its service name is empty.
    Info->HasService = !n->Service.empty() || n->NullDriver;
    Info->DeviceState = n->DeviceState;
    Info->Parent = n->Parent == nullptr ? std::u16string() : n->Parent->InstanceId;
    Info->Children.clear();
    for (DeviceNode *c : n->Children)
        Info->Children.push_back(c->InstanceId);
    return STATUS_SUCCESS;
}

NTSTATUS QvkPnpDisableDevice(PCWSTR InstanceId)
{
    return node_action(InstanceId, disable_node);
}

NTSTATUS QvkPnpStartDevice(PCWSTR InstanceId)
{
    return node_action(InstanceId, start_node);
}

// Like QvkPnpQueryRemoveDevice, but Veto names who refused. It is written only when there was a
// veto, so it should be read only after the call has failed for that reason.
NTSTATUS QvkPnpQueryRemoveDeviceVeto(PCWSTR InstanceId, QVK_PNP_VETO *Veto)
{
    return node_action(InstanceId, [&](DeviceNode *n) {
        if (n == RootNode)
            return STATUS_INVALID_DEVICE_REQUEST;
        return query_remove(n, Veto);
    });
}

// Lists the tree without the root and without removed nodes, each parent before its children. The
// children of a removed node are still visited.
std::vector<std::u16string> QvkPnpInstanceIds()
{
    std::vector<std::u16string> ids;
    std::lock_guard<std::mutex> guard(TreeLock);
    std::vector<DeviceNode *> pending;
    if (RootNode != nullptr)
        pending.push_back(RootNode);
    while (!pending.empty()) {
        DeviceNode *n = pending.back();
        pending.pop_back();
        if (n != RootNode && n->State != QvkNodeRemoved)
            ids.push_back(n->InstanceId);
        // Pushed in reverse so that the first child is popped first: a root with children A and B,
        // where A has A1, gives A, A1, B.
        for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
            pending.push_back(*it);
    }
    return ids;
}

// False means the id is unknown or is the root's own. A device directly under the root gives true
// with an empty parent string, so the root's name does not reach the caller.
bool QvkPnpParentInstanceId(PCWSTR InstanceId, std::u16string *Parent)
{
    if (InstanceId == NULL || Parent == NULL)
        return false;
    std::lock_guard<std::mutex> guard(TreeLock);
    DeviceNode *n = RootNode == nullptr ? nullptr : find_node(RootNode, InstanceId);
    if (n == nullptr || n == RootNode || n->Parent == nullptr)
        return false;
    *Parent = n->Parent == RootNode ? std::u16string() : n->Parent->InstanceId;
    return true;
}

NTSTATUS QvkPnpStopAndRestartDevice(PCWSTR InstanceId)
{
    return node_action(InstanceId, stop_and_restart);
}

// The answer is whatever status the device's stack gave, STATUS_NOT_SUPPORTED if no driver handled
// the request.
NTSTATUS QvkPnpDeviceUsageNotification(PCWSTR InstanceId, DEVICE_USAGE_NOTIFICATION_TYPE Type, BOOLEAN InPath)
{
    return node_action(InstanceId, [&](DeviceNode *n) {
        return send_pnp(n->Pdo, IRP_MN_DEVICE_USAGE_NOTIFICATION, [&](PIO_STACK_LOCATION s) {
            s->Parameters.UsageNotification.InPath = InPath;
            s->Parameters.UsageNotification.Type = Type;
        });
    });
}

std::string QvkPnpDeviceTreeText()
{
    std::string out;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        if (RootNode == nullptr)
            return out;
        tree_text(RootNode, 0, out);
    }
    // Devices of drivers that are in no PnP stack (a legacy driver's control
    // device) show as the root's "LEGACY_<SERVICE>" nodes, as on Windows.
    for (PDRIVER_OBJECT driver : loader_drivers()) {
        std::vector<PDEVICE_OBJECT> devices;
        {
            std::lock_guard<std::mutex> guard(TreeLock);
            KIRQL irql;
            KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
            for (PDEVICE_OBJECT d = driver->DeviceObject; d != NULL; d = d->NextDevice) {
                // Follows the attachments down to the bottom device. If that one has a node, the
                // stack was printed with the tree already.
                PDEVICE_OBJECT base = d;
                while (devobj(base)->AttachedTo != NULL)
                    base = devobj(base)->AttachedTo;
                // Only the bottom device of a stack is kept, since stack_of prints those above it.
                // A driver that is merely attached to another's device is listed there and not
                // here.
                if (devobj(base)->Node == nullptr && devobj(d)->AttachedTo == NULL)
                    devices.push_back(d);
            }
            KeReleaseSpinLock(&DeviceDatabaseLock, irql);
        }
        std::string service = to_utf8(driver_private(driver)->ServiceName);
        if (!devices.empty()) {
            out += "  Root\\LEGACY_" + to_utf8(upcase(driver_private(driver)->ServiceName)) +
                   "\\0000  [started]  service=" + service + "\n";
            for (PDEVICE_OBJECT d : devices) {
                std::vector<PDEVICE_OBJECT> stack = stack_of(d);
                for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
                    std::u16string name = device_name(*it);
                    out += "      " + to_utf8(driver_private((*it)->DriverObject)->ServiceName) + " " +
                           (name.empty() ? std::string("(unnamed)") : to_utf8(name)) +
                           QvkFormat(" flags=0x%x type=0x%x", (*it)->Flags, (*it)->DeviceType) + "\n";
                }
            }
        }
        // Drops the reference that came with each driver in the list.
        ObDereferenceObject(driver);
    }
    return out;
}
