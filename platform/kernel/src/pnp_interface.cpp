// Device interfaces and Plug and Play notifications. An interface is a
// symbolic link "\??\<instance id>#{class}" to its PDO's name, present while
// the interface is enabled. Interface arrivals and removals are reported to
// the registered callbacks from the PnP thread; target-device notifications
// are sent by the removal code on the PnP thread, in step with the removal.
#include <algorithm>
#include <list>

#include "pnp_private.h"

namespace qv::io
{

namespace
{

// Records are created disabled by IoRegisterDeviceInterface and switched by set_state. Link,
// compared without regard to case, identifies a record.
struct Interface {
    PDEVICE_OBJECT Pdo; // not referenced: the record goes when the PDO is deleted
    GUID Class;
    std::u16string Link; // "\??\..."
    bool Enabled = false;
};

// Guards the list and the Enabled flags. It is held while set_state makes or deletes the link, so
// the namespace lock is taken inside it.
std::mutex interfaceLock;
std::list<Interface> interfaces;

struct Notification {
    IO_NOTIFICATION_EVENT_CATEGORY Category;
    GUID Class{};                // interface change
    DeviceNode *Node = nullptr;  // target device change
    PFILE_OBJECT File = nullptr; // referenced
    PDRIVER_OBJECT Driver;       // referenced
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
    // Counts the deliver passes that have chosen this entry, from the choice to the end of the
    // pass, not just the time inside the callback. The entry must not be freed while this is above
    // zero.
    int Running = 0;
    // Set just around the callback, so that IoUnregisterPlugPlayNotification can tell when it is
    // called from within it and must not wait for itself.
    PETHREAD RunningThread = nullptr;
    // Set on unregistration, so a pass that chose the entry earlier skips its callback.
    bool Removed = false;
};

std::mutex notifyLock;
std::condition_variable notifyIdle;
std::list<Notification *> notifications;

std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Calls the callbacks of the entries chosen by `match`, one at a time, without
// the lock held; returns the first failure when stopOnFailure.
NTSTATUS deliver(const std::function<bool(Notification *)> &match, PVOID record, bool stopOnFailure)
{
    std::vector<Notification *> chosen;
    {
        // Choosing and counting happen under one lock, so an unregistration sees either an entry
        // no pass has chosen or a Running count to wait for.
        std::lock_guard<std::mutex> guard(notifyLock);
        for (Notification *n : notifications)
            if (!n->Removed && match(n)) {
                n->Running++;
                chosen.push_back(n);
            }
    }
    NTSTATUS result = STATUS_SUCCESS;
    size_t i = 0;
    for (; i < chosen.size(); i++) {
        Notification *n = chosen[i];
        {
            std::lock_guard<std::mutex> guard(notifyLock);
            if (n->Removed)
                continue;
            n->RunningThread = PsGetCurrentThread();
        }
        // Called without notifyLock because a callback may unregister itself, which takes that
        // lock.
        NTSTATUS status = n->Callback(record, n->Context);
        {
            std::lock_guard<std::mutex> guard(notifyLock);
            n->RunningThread = nullptr;
        }
        if (stopOnFailure && !NT_SUCCESS(status)) {
            result = status;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(notifyLock);
        // Covers the whole of chosen, including entries that were skipped as removed or not
        // reached after a failure, since each was counted when it was chosen.
        for (Notification *n : chosen)
            n->Running--;
    }
    notifyIdle.notify_all();
    return result;
}

void report_interface(const GUID &klass, std::u16string link, const GUID &event)
{
    // The work runs later on the PnP thread, when the interface record may already be erased, so
    // class, link and event are captured by value.
    pnp_queue([klass, link, event] {
        std::u16string text = link;
        UNICODE_STRING name;
        name.Buffer = text.data();
        // UNICODE_STRING lengths are in bytes, not characters: a link of 20 characters gives 40.
        name.Length = name.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        DEVICE_INTERFACE_CHANGE_NOTIFICATION record{};
        record.Version = 1;
        record.Size = sizeof record;
        record.Event = event;
        record.InterfaceClassGuid = klass;
        record.SymbolicLinkName = &name;
        deliver(
            [&](Notification *n) {
                return n->Category == EventCategoryDeviceInterfaceChange && IsEqualGUID(n->Class, klass);
            },
            &record, false);
    });
}

// The caller holds interfaceLock. Setting the state an interface already has does nothing, so
// enabling twice sends one arrival. Enabled changes and the report is queued after the link is
// made; if that fails, the interface stays disabled and nothing is reported.
NTSTATUS set_state(Interface &i, bool enable)
{
    if (i.Enabled == enable)
        return STATUS_SUCCESS;
    if (enable) {
        std::u16string target = device_name(i.Pdo);
        if (target.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        UNICODE_STRING link, device;
        link.Buffer = i.Link.data();
        link.Length = link.MaximumLength = static_cast<USHORT>(i.Link.size() * sizeof(WCHAR));
        device.Buffer = target.data();
        device.Length = device.MaximumLength = static_cast<USHORT>(target.size() * sizeof(WCHAR));
        NTSTATUS status = IoCreateSymbolicLink(&link, &device);
        if (!NT_SUCCESS(status))
            return status;
    } else {
        UNICODE_STRING link;
        link.Buffer = i.Link.data();
        link.Length = link.MaximumLength = static_cast<USHORT>(i.Link.size() * sizeof(WCHAR));
        IoDeleteSymbolicLink(&link);
    }
    i.Enabled = enable;
    report_interface(i.Class, i.Link, enable ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL);
    return STATUS_SUCCESS;
}

// Must run without notifyLock: either dereference may be the last, and deleting a file object can
// wait for its CLOSE request.
void free_notification(Notification *n)
{
    if (n->File != nullptr)
        ObDereferenceObject(n->File);
    ObDereferenceObject(n->Driver);
    delete n;
}

} // namespace

void interfaces_of_pdo_disable(PDEVICE_OBJECT pdo, bool forget)
{
    std::lock_guard<std::mutex> guard(interfaceLock);
    for (auto it = interfaces.begin(); it != interfaces.end();) {
        if (it->Pdo == pdo) {
            // Disabling uses the link text and not the PDO, and does nothing for an interface that
            // is already disabled.
            set_state(*it, false);
            if (forget) {
                // erase returns the next element, so the increment below must be skipped.
                it = interfaces.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void interfaces_shutdown()
{
    std::lock_guard<std::mutex> guard(interfaceLock);
    // Interfaces still enabled lose their links and have removal reports queued, so pnp_queue must
    // still be usable at this point.
    for (auto &i : interfaces)
        set_state(i, false);
    interfaces.clear();
}

NTSTATUS notify_target(DeviceNode *node, const GUID &event)
{
    bool query = IsEqualGUID(event, GUID_TARGET_DEVICE_QUERY_REMOVE);
    std::vector<PFILE_OBJECT> files;
    {
        // The file objects are collected first because deliver takes notifyLock itself. Each then
        // gets a record of its own, as FileObject has to name the file the callback was registered
        // with.
        std::lock_guard<std::mutex> guard(notifyLock);
        for (Notification *n : notifications)
            if (!n->Removed && n->Category == EventCategoryTargetDeviceChange && n->Node == node)
                files.push_back(n->File);
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (PFILE_OBJECT file : files) {
        TARGET_DEVICE_REMOVAL_NOTIFICATION record{};
        record.Version = 1;
        record.Size = sizeof record;
        record.Event = event;
        record.FileObject = file;
        NTSTATUS status = deliver(
            [&](Notification *n) {
                return n->Category == EventCategoryTargetDeviceChange && n->Node == node && n->File == file;
            },
            &record, query);
        // A failing callback vetoes a query-remove: the remaining callbacks are not asked and its
        // status is returned. For other events the callbacks' statuses are ignored and the result
        // is STATUS_SUCCESS.
        if (query && !NT_SUCCESS(status)) {
            result = status;
            break;
        }
    }
    return result;
}

void node_deleted_notifications(DeviceNode *node)
{
    std::lock_guard<std::mutex> guard(notifyLock);
    for (Notification *n : notifications)
        if (n->Node == node)
            n->Node = nullptr;
}

bool pnp_notification_of_driver(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> guard(notifyLock);
    for (Notification *n : notifications)
        if (!n->Removed && n->Driver == driver)
            return true;
    return false;
}

void notifications_shutdown()
{
    std::list<Notification *> left;
    {
        std::lock_guard<std::mutex> guard(notifyLock);
        // Emptying the list under the lock lets the entries be freed outside it.
        left.swap(notifications);
    }
    for (Notification *n : left) {
        DbgPrint("PnP: notification %p of %s was never unregistered\n", n,
                 to_utf8(driver_private(n->Driver)->ServiceName).c_str());
        free_notification(n);
    }
}

} // namespace qv::io

using namespace qv::io;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    if (PhysicalDeviceObject == NULL || InterfaceClassGuid == NULL || SymbolicLinkName == NULL)
        return STATUS_INVALID_PARAMETER;
    // Cleared before the checks that follow, so those failures leave the caller an empty string.
    SymbolicLinkName->Buffer = NULL;
    SymbolicLinkName->Length = SymbolicLinkName->MaximumLength = 0;
    DeviceNode *node;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        node = devobj(PhysicalDeviceObject)->Node;
        if (node == nullptr || node->InstanceId.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string instance = node_instance_id(node);
    // A backslash separates directories in the object namespace, so the instance id must lose its
    // own to form one component: "ROOT\PORT\0000" becomes "ROOT#PORT#0000".
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    std::u16string link = u"\\??\\" + instance + u"#" + to_u16(lower(guid_text(*InterfaceClassGuid)));
    std::u16string_view reference = view(ReferenceString);
    if (!reference.empty()) {
        if (reference.find(u'\\') != std::u16string_view::npos)
            return STATUS_INVALID_PARAMETER;
        link += u"\\" + std::u16string(reference);
    }
    {
        std::lock_guard<std::mutex> guard(interfaceLock);
        // Registering the same interface again keeps the existing record and its enabled state,
        // and still returns the name.
        bool known = std::any_of(interfaces.begin(), interfaces.end(),
                                 [&](const Interface &i) { return equal_nocase(i.Link, link); });
        if (!known)
            interfaces.push_back({PhysicalDeviceObject, *InterfaceClassGuid, link, false});
    }
    return make_pool_string(link, SymbolicLinkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    std::u16string_view link = view(SymbolicLinkName);
    std::lock_guard<std::mutex> guard(interfaceLock);
    for (auto &i : interfaces)
        if (equal_nocase(i.Link, link))
            return set_state(i, Enable != FALSE);
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID *NotificationEntry)
{
    if (NotificationEntry == NULL || CallbackRoutine == NULL || DriverObject == NULL ||
        EventCategoryData == NULL)
        return STATUS_INVALID_PARAMETER;
    *NotificationEntry = NULL;
    auto *n = new Notification;
    n->Category = EventCategory;
    n->Driver = DriverObject;
    n->Callback = CallbackRoutine;
    n->Context = Context;
    if (EventCategory == EventCategoryDeviceInterfaceChange) {
        // The class is copied, so the caller's GUID need not outlive this call.
        n->Class = *static_cast<const GUID *>(EventCategoryData);
    } else if (EventCategory == EventCategoryTargetDeviceChange) {
        auto *file = static_cast<PFILE_OBJECT>(EventCategoryData);
        if (!is_file(file) || file->DeviceObject == NULL) {
            delete n;
            return STATUS_INVALID_PARAMETER;
        }
        // The stack names its PDO through TargetDeviceRelation; a stack that
        // does not answer is taken at its bottom device.
        DeviceNode *node = nullptr;
        ULONG_PTR info = 0;
        if (NT_SUCCESS(send_pnp(
                file->DeviceObject, IRP_MN_QUERY_DEVICE_RELATIONS,
                [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                &info)) &&
            info != 0) {
            auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
            {
                // The node is read before the loop below drops the references that came with the
                // relations, while the device is still held.
                std::lock_guard<std::mutex> guard(TreeLock);
                if (relations->Count >= 1)
                    node = devobj(relations->Objects[0])->Node;
            }
            for (ULONG i = 0; i < relations->Count; i++)
                ObDereferenceObject(relations->Objects[i]);
            ExFreePool(relations);
        }
        if (node == nullptr) {
            std::lock_guard<std::mutex> guard(TreeLock);
            node = node_of(file->DeviceObject);
        }
        if (node == nullptr) {
            delete n;
            return STATUS_INVALID_PARAMETER;
        }
        n->Node = node;
        n->File = file;
        ObReferenceObject(file);
    } else {
        delete n;
        return STATUS_INVALID_PARAMETER;
    }
    // Taken once no failure path is left, which is why the error returns above can use a plain
    // delete instead of free_notification.
    ObReferenceObject(DriverObject);
    {
        std::lock_guard<std::mutex> guard(notifyLock);
        notifications.push_back(n);
    }
    if (EventCategory == EventCategoryDeviceInterfaceChange &&
        (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)) {
        std::vector<std::u16string> existing;
        {
            // The entry is already in the list, so an interface enabled after this snapshot is
            // reported through the PnP queue and not missed. The links are copied because a
            // callback may change an interface's state, which takes interfaceLock.
            std::lock_guard<std::mutex> guard(interfaceLock);
            for (auto &i : interfaces)
                if (i.Enabled && IsEqualGUID(i.Class, n->Class))
                    existing.push_back(i.Link);
        }
        for (auto &link : existing) {
            UNICODE_STRING name;
            name.Buffer = link.data();
            name.Length = name.MaximumLength = static_cast<USHORT>(link.size() * sizeof(WCHAR));
            DEVICE_INTERFACE_CHANGE_NOTIFICATION record{};
            record.Version = 1;
            record.Size = sizeof record;
            record.Event = GUID_DEVICE_INTERFACE_ARRIVAL;
            record.InterfaceClassGuid = n->Class;
            record.SymbolicLinkName = &name;
            // Runs on the registering thread before the registration returns. Going through
            // deliver, matched to this one entry, keeps the Running and Removed rules in force.
            deliver([&](Notification *m) { return m == n; }, &record, false);
        }
    }
    *NotificationEntry = n;
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    auto *n = static_cast<Notification *>(NotificationEntry);
    std::unique_lock<std::mutex> guard(notifyLock);
    // The pointer is searched for before it is used, so an entry that is no longer listed is
    // refused without being read.
    auto it = std::find(notifications.begin(), notifications.end(), n);
    if (it == notifications.end())
        return STATUS_INVALID_PARAMETER;
    n->Removed = true;
    notifications.erase(it);
    // Wait for running calls, unless this is one of them.
    if (n->RunningThread != PsGetCurrentThread())
        notifyIdle.wait(guard, [&] { return n->Running == 0; });
    if (n->Running == 0) {
        // The entry is out of the list and no pass has it chosen, so it can be freed; the lock
        // goes first because of the dereferences in free_notification.
        guard.unlock();
        free_notification(n);
    } else {
        // Called from its own callback: the entry is freed by the last
        // running call's end.
        guard.unlock();
        // The pass that made the current call still counts the entry in Running. The queued work
        // waits for that count to reach zero and then frees it, so the callback can return first.
        pnp_queue([n] {
            std::unique_lock<std::mutex> again(notifyLock);
            notifyIdle.wait(again, [&] { return n->Running == 0; });
            again.unlock();
            free_notification(n);
        });
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
    return IoUnregisterPlugPlayNotification(NotificationEntry);
}
