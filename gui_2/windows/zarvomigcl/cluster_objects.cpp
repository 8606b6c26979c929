/*
 * Wraps cluster, group and resource handles in objects that close them on destruction, and turns
 * failed cluster calls into ClusterAPIFailure exceptions that log themselves when built. The three
 * classes share one enumeration routine, which works through the table of calls given to the base
 * constructor. Groups and resources are opened through a cluster handle they do not own, so the
 * cluster has to stay open as long as they are used. A resource can be opened by name or created
 * anew, and creation first examines and deletes an existing one of that name. The dependency
 * methods open each provider as a short-lived resource object to read its type.
 */
#include "cluster_objects.h"

#include "migcl_log.h"
#include "oxav_util_clus.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/format_message.h"
#include "qvwin/resapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

// Used both to create resources and to recognise them by exact comparison, so a changed value
// would leave existing resources of the old type unrecognised.
const std::u16string DavoTypeName = u"davo";
const std::u16string DavoControlGroupName = u"DAVO Control Group";
const std::u16string PhysicalDiskTypeName = u"Physical Disk";

namespace
{

std::u16string systemText(int32_t code)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer it allocated, hence the cast
    // of the pointer's address and the LocalFree. Inserts are ignored because no arguments are
    // passed. A code without a system text gives an empty string, and LocalFree accepts the null.
    LPWSTR text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string out;
    if (n && text)
        out.assign(text, n);
    LocalFree(text);
    return out;
}

int32_t lastError()
{
    return static_cast<int32_t>(GetLastError());
}

std::u16string quoted(const std::u16string &name)
{
    return u"\"" + name + u"\"";
}

// The enumeration calls of each kind, with their handles untyped.
const ClusterEnumOps kClusterEnum = {
    [](void *h, DWORD type) -> void * { return ClusterOpenEnum(static_cast<HCLUSTER>(h), type); },
    [](void *e) { return ClusterCloseEnum(static_cast<HCLUSENUM>(e)); },
    [](void *e) { return ClusterGetEnumCount(static_cast<HCLUSENUM>(e)); },
    [](void *e, DWORD i, LPDWORD type, LPWSTR name, LPDWORD cch) {
        return ClusterEnum(static_cast<HCLUSENUM>(e), i, type, name, cch);
    },
};
// The entries are matched to ClusterEnumOps by position: open, close, count, item. Close and count
// have the same signature, so swapping them would still compile.
const ClusterEnumOps kGroupEnum = {
    [](void *h, DWORD type) -> void * { return ClusterGroupOpenEnum(static_cast<HGROUP>(h), type); },
    [](void *e) { return ClusterGroupCloseEnum(static_cast<HGROUPENUM>(e)); },
    [](void *e) { return ClusterGroupGetEnumCount(static_cast<HGROUPENUM>(e)); },
    [](void *e, DWORD i, LPDWORD type, LPWSTR name, LPDWORD cch) {
        return ClusterGroupEnum(static_cast<HGROUPENUM>(e), i, type, name, cch);
    },
};
const ClusterEnumOps kResourceEnum = {
    [](void *h, DWORD type) -> void * { return ClusterResourceOpenEnum(static_cast<HRESOURCE>(h), type); },
    [](void *e) { return ClusterResourceCloseEnum(static_cast<HRESENUM>(e)); },
    [](void *e) { return ClusterResourceGetEnumCount(static_cast<HRESENUM>(e)); },
    [](void *e, DWORD i, LPDWORD type, LPWSTR name, LPDWORD cch) {
        return ClusterResourceEnum(static_cast<HRESENUM>(e), i, type, name, cch);
    },
};

} // namespace

// Only a to z are folded, by subtracting 32 ('d', 100, becomes 'D', 68), so the result does not
// depend on the locale. Other letters, such as accented ones, must match exactly.
bool SameNameNoCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? char16_t(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? char16_t(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

ClusterAPIFailure::ClusterAPIFailure(int32_t code, std::u16string message, std::u16string errorMsg)
    : code(code), errorMsg(std::move(errorMsg)), message(std::move(message))
{
    // The parameter of the same name has been moved from, so the member is read through this->.
    // The copy keeps what the caller passed: the log shows an empty error text as empty, even
    // though the member then receives the system's text.
    std::u16string passed = this->errorMsg;
    if (this->errorMsg.empty())
        this->errorMsg = systemText(code);
    MigClLog("ClusterAPIFailure throwned", "\n    Error code=", int64_t(code), "\n    Error msg=", passed,
             "\n    Message=", this->message);
}

ClusterObject::ClusterObject(std::u16string kind, const ClusterEnumOps *ops) : kind(std::move(kind)), ops(ops)
{
}

// The handle is untyped and must be of the kind that ops was written for; the compiler cannot
// check this.
std::vector<std::u16string> ClusterObject::Enumerate(void *handle, DWORD type) const
{
    void *e = ops->open(handle, type);
    if (!e)
        throw ClusterAPIFailure(lastError(), u"ClusterGroupOpenEnum failed.", u"");
    // Closes the enumeration on return and on a throw alike. It is declared only after the null
    // check, so close never gets a null enumeration.
    struct Closer {
        const ClusterEnumOps *ops;
        void *e;
        ~Closer() { ops->close(e); }
    } closer{ops, e};
    // The count is taken once, and each index must then be readable. An item that fails ends the
    // call with an exception rather than a shorter list.
    std::vector<std::u16string> names(ops->count(e));
    for (DWORD i = 0; i < names.size(); ++i) {
        // cch goes in as the buffer's capacity and comes back as the name's length without the
        // terminator. A name of 150 characters fails the first try and returns 150, so the second
        // buffer has 151. There is one retry; a second ERROR_MORE_DATA throws.
        DWORD cch = 100, itemType = 0;
        std::u16string buffer(cch, u'\0');
        DWORD result = ops->item(e, i, &itemType, buffer.data(), &cch);
        if (result == ERROR_MORE_DATA) {
            cch += 1;
            buffer.assign(cch, u'\0');
            result = ops->item(e, i, &itemType, buffer.data(), &cch);
        }
        if (result != ERROR_SUCCESS)
            throw ClusterAPIFailure(lastError(), u"ClusterGroupEnum failed", u"");
        // Going through c_str() cuts the string at its terminator. Assigning the buffer itself
        // would keep the padding zeros and break later comparisons.
        names[i] = buffer.c_str();
    }
    return names;
}

Cluster::Cluster(std::u16string dllName, std::u16string dllDir, uint32_t offlineFlag,
                 const std::u16string &name)
    : ClusterObject(u"Cluster", &kClusterEnum), dllName(std::move(dllName)), dllDir(std::move(dllDir)),
      offlineFlag(offlineFlag)
{
    // An empty name is passed as null, which opens the cluster this node belongs to.
    handle = OpenCluster(name.empty() ? nullptr : name.c_str());
    if (!handle)
        throw ClusterAPIFailure(lastError(), u"Couldn't open cluster. Name=" + quoted(name), u"");
}

Cluster::~Cluster()
{
    // Needs no null check: a failed open throws from the constructor, and the destructor does not
    // run for such an object.
    CloseCluster(handle);
}

std::u16string Cluster::GetQuorumResourceName() const
{
    return QuorumResourceName(handle);
}

// Takes a bare handle so that it also serves callers without a Cluster object. The device path and
// log size are required by the call but are dropped.
std::u16string QuorumResourceName(HCLUSTER handle)
{
    DWORD nameCch = 128, deviceCch = 512, logSize = 0;
    std::u16string name(nameCch, u'\0'), device(deviceCch, u'\0');
    DWORD result =
        GetClusterQuorumResource(handle, name.data(), &nameCch, device.data(), &deviceCch, &logSize);
    if (result == ERROR_MORE_DATA) {
        // Either buffer may have been the short one, so both are resized to the returned lengths
        // plus a terminator.
        nameCch += 1;
        deviceCch += 1;
        name.assign(nameCch, u'\0');
        device.assign(deviceCch, u'\0');
        result = GetClusterQuorumResource(handle, name.data(), &nameCch, device.data(), &deviceCch, &logSize);
    }
    if (result != ERROR_SUCCESS)
        throw ClusterAPIFailure(lastError(), u"Can't get quorum resource name", u"");
    return name.c_str();
}

std::vector<std::u16string> Cluster::FindMissingGroups(const std::vector<std::u16string> &names) const
{
    // The groups are read once and compared exactly, case included. A missing name given twice is
    // returned twice.
    std::vector<std::u16string> groups = Enumerate(handle, CLUSTER_ENUM_GROUP), missing;
    for (const std::u16string &name : names) {
        bool found = false;
        for (const std::u16string &group : groups)
            found = found || group == name;
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

ClusterGroup::ClusterGroup(HCLUSTER cluster, const std::u16string &name, uint32_t offlineFlag)
    : ClusterObject(u"Group", &kGroupEnum), cluster(cluster), offlineFlag(offlineFlag)
{
    handle = OpenClusterGroup(cluster, name.c_str());
    if (!handle)
        throw ClusterAPIFailure(lastError(), u"Couldn't open cluster group. Name=" + quoted(name), u"");
}

ClusterGroup::~ClusterGroup()
{
    CloseClusterGroup(handle);
}

std::vector<std::u16string> ClusterGroup::GetResources() const
{
    return Enumerate(handle, CLUSTER_GROUP_ENUM_CONTAINS);
}

std::u16string ClusterGroup::GetOwnerNode() const
{
    DWORD cch = 100;
    std::u16string node(cch, u'\0');
    // The unknown state is the only sign of failure and the reason is in the last error, so an old
    // ERROR_MORE_DATA is cleared before it could be mistaken for this call's.
    SetLastError(0);
    CLUSTER_GROUP_STATE state = GetClusterGroupState(handle, node.data(), &cch);
    if (state == ClusterGroupStateUnknown && GetLastError() == ERROR_MORE_DATA) {
        cch += 1;
        node.assign(cch, u'\0');
        state = GetClusterGroupState(handle, node.data(), &cch);
    }
    // Covers both a first call that failed for another reason and a retry that failed.
    if (state == ClusterGroupStateUnknown)
        throw ClusterAPIFailure(lastError(), u"GetClusterResourceState failed.", u"");
    return node.c_str();
}

void ClusterGroup::WaitForState(CLUSTER_GROUP_STATE wanted) const
{
    // The cluster ends a pending state that outlasts its pending timeout,
    // so the poll needs no limit of its own.
    for (;;) {
        CLUSTER_GROUP_STATE state = GetClusterGroupState(handle, nullptr, nullptr);
        if (state == wanted)
            return;
        // Any settled state other than the wanted one throws at once, for example failed or partly
        // online. The code is 0, so the explicit text is passed to keep the system's text for 0
        // out of the report.
        if (state != ClusterGroupPending)
            throw ClusterAPIFailure(0, u"GetClusterGroupState failed", u"Wrong cluster group state");
        Sleep(100);
    }
}

void ClusterGroup::Online() const
{
    // The call returns its error directly, so result is reported rather than the last error. Only
    // a pending answer is waited for; immediate success returns without a poll.
    DWORD result = OnlineClusterGroup(handle, nullptr);
    if (result == ERROR_IO_PENDING)
        WaitForState(ClusterGroupOnline);
    else if (result != ERROR_SUCCESS)
        throw ClusterAPIFailure(static_cast<int32_t>(result), u"OnlineClusterGroup failed", u"");
}

ClusterResource::ClusterResource(HCLUSTER cluster, HGROUP group, const std::u16string &name, uint32_t flag)
    : ClusterObject(u"Resource", &kResourceEnum), group(group), cluster(cluster), flag(flag)
{
    open(name);
}

// Shared by both constructors. The throw is also how the creating constructor learns that it has
// nothing to replace.
void ClusterResource::open(const std::u16string &name)
{
    handle = OpenClusterResource(cluster, name.c_str());
    if (!handle)
        throw ClusterAPIFailure(lastError(), u"Couldn't open cluster resource. Name=" + quoted(name), u"");
}

// The order is examine, delete, create: nothing is deleted until both the dependency and the
// migration check have passed.
ClusterResource::ClusterResource(HCLUSTER cluster, HGROUP group, const std::u16string &name)
    : ClusterObject(u"Resource", &kResourceEnum), group(group), cluster(cluster)
{
    bool exists = true;
    try {
        open(name);
    } catch (const ClusterAPIFailure &) {
        // The exception is dropped, but building it has already written to the log, so creating a
        // resource under a new name leaves a failed open there.
        exists = false;
    }
    if (exists) {
        // What is examined and removed throws on: the caller sees it as it is.
        struct Closer {
            HRESOURCE &h;
            ~Closer()
            {
                if (h)
                    CloseClusterResource(h);
                h = nullptr;
            }
        } closer{handle};
        // PROVIDES lists the resources that depend on this one; a single one is enough to refuse
        // the replacement.
        if (!Enumerate(handle, CLUSTER_RESOURCE_ENUM_PROVIDES).empty())
            throw ClusterAPIFailure(17001, u"", u"Some resource already depends on " + name + u" resource.");
        DWORD size = 0;
        PVOID list = OxavUtilClus_GetPrivProps(handle, &size);
        if (!list)
            throw ClusterAPIFailure(lastError(), u"Failed to check cluster migration state.", u"");
        // Both 0 and 0xFFFFFFFF let the replacement go on; any other value, say 2, throws with
        // code 2404. A property that cannot be found is an error, not a zero state.
        DWORD state = 0xFFFFFFFF;
        DWORD found = ResUtilFindDwordProperty(list, size, u"mig_state", &state);
        // Freed before either throw below, since the value has already been copied into state.
        LocalFree(list);
        if (found != ERROR_SUCCESS)
            throw ClusterAPIFailure(static_cast<int32_t>(found), u"Failed to check cluster migration state.",
                                    u"");
        if (state != 0 && state != 0xFFFFFFFF)
            throw ClusterAPIFailure(2404, u"Active cluster migration found on " + name + u" resource.", u"");
        Delete();
    }
    // CLUSTER_RESOURCE_SEPARATE_MONITOR gives the resource a monitor process of its own, apart
    // from the other resources.
    handle =
        CreateClusterResource(group, name.c_str(), DavoTypeName.c_str(), CLUSTER_RESOURCE_SEPARATE_MONITOR);
    if (!handle)
        throw ClusterAPIFailure(lastError(), u"CreateClusterResource failed.", u"");
    flag = 0;
}

ClusterResource::~ClusterResource()
{
    if (handle)
        CloseClusterResource(handle);
}

std::u16string ClusterResource::GetResourceType() const
{
    DWORD bytes = 0;
    std::u16string type(100, u'\0');
    // The sizes of this call are in bytes: 200 for the 100 two-byte characters of the buffer.
    DWORD result = ClusterResourceControl(handle, hostNode, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                          type.data(), 200, &bytes);
    if (result == ERROR_MORE_DATA) {
        // Converts the needed bytes to characters and adds one: 240 bytes give 121 elements. The
        // call is told only 240, so the last element stays zero and ends the string.
        type.assign(bytes / 2 + 1, u'\0');
        result = ClusterResourceControl(handle, hostNode, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                        type.data(), bytes, &bytes);
    }
    if (result != ERROR_SUCCESS)
        throw ClusterAPIFailure(lastError(), u"ClusterResourceControl failed.", u"");
    return type.c_str();
}

// A resource has to be offline before it can be deleted, so a pending offline is waited out and
// the wait's result takes the place of the pending code. The handle stays open; closing it is left
// to its owner.
void ClusterResource::Delete()
{
    DWORD result = OfflineClusterResource(handle);
    if (result == ERROR_IO_PENDING)
        result = OxavUtilClus_WaitResourceState(handle, ClusterResourceOffline);
    if (result != ERROR_SUCCESS)
        throw ClusterAPIFailure(static_cast<int32_t>(result), u"OfflineClusterResource failed", u"");
    if (DeleteClusterResource(handle) != ERROR_SUCCESS)
        throw ClusterAPIFailure(lastError(), u"DeleteClusterResource failed.", u"");
}

// Looks at direct dependencies only and stops at the first match. A provider that cannot be opened
// or read throws, so false means that all of them were checked.
bool ClusterResource::DependsOnDavo() const
{
    for (const std::u16string &name : Enumerate(handle, CLUSTER_RESOURCE_ENUM_DEPENDS)) {
        ClusterResource provider(cluster, group, name, flag);
        if (provider.GetResourceType() == DavoTypeName)
            return true;
    }
    return false;
}

void ClusterResource::SignalDavoDependencies() const
{
    for (const std::u16string &name : Enumerate(handle, CLUSTER_RESOURCE_ENUM_DEPENDS)) {
        ClusterResource provider(cluster, group, name, flag);
        if (provider.GetResourceType() != DavoTypeName)
            continue;
        // Opened only for providers of the right type and closed in the same pass, so no node
        // handle is carried between passes.
        HNODE node = OxavUtilClus_OpenLocalNode(cluster);
        if (!node)
            continue;
        DWORD bytes = 0;
        // The local node is passed explicitly, because the provider's own hostNode is null and
        // would send the control to the owner. The control's result is not examined, and the loop
        // goes on to the next provider.
        ClusterResourceControl(provider.handle, node, CLUSCTL_RESOURCE_UNKNOWN, nullptr, 0, nullptr, 0,
                               &bytes);
        CloseClusterNode(node);
    }
}
