// The cluster API: handles over a connection to the cluster's service.
//
// An HCLUSTER owns one connection (its calls are serialised by the handle's
// mutex); node, group and resource handles name their object and borrow the
// cluster handle, which must outlive them. Enumerations are snapshots taken
// when they are opened.
#include "qvwin/qvsim.h"
#include "qvwin/clusapi.h"

#include "qv/cluster/membership.h"
#include "qv/cluster/protocol.h"
#include "qv/cluster/registry.h"
#include "qv/machine.h"
#include "qv/regstring.h"
#include "qv/san/protocol.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <unistd.h>

namespace
{

namespace w = qv::cluster::wire;
namespace san = qv::san::wire;

// What an HCLUSTER points to. connect creates it and CloseCluster deletes it, which closes the
// connection. Named handles keep a plain pointer to it, so deleting it first leaves them dangling.
struct Cluster {
    int fd = -1;
    // This connection's node id from the greeting reply; connect does not hand out a handle with 0
    // here.
    uint32_t node = 0;
    // The cluster's directory. The key functions open the registry through it without a request to
    // the service.
    std::string dir;
    std::mutex mutex; // one call at a time on fd
    std::atomic<uint64_t> nextId{1};
    ~Cluster()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A node, group or resource: its cluster and its name as the service has it.
struct Named {
    // Borrowed, not owned: closing a named handle leaves the connection open.
    Cluster *cluster;
    std::string name;
};

// The items are copied out of the reply, so later changes in the cluster do not show, and reading
// them needs neither the connection nor its mutex.
struct Enumeration {
    std::vector<std::pair<DWORD, std::u16string>> items;
};

std::string utf8(LPCWSTR text)
{
    // Null becomes an empty string, so an optional argument can go straight into a request.
    return text ? qv::reg::to_utf8(std::u16string_view(text)) : std::string();
}

// Sends one request; `reply` reads the Fields after the result. A broken
// connection is 1722.
DWORD call(Cluster *c, uint32_t type, const w::Writer &request, std::vector<uint8_t> &reply)
{
    // Held from the send to the end of the reply. Threads sharing a cluster handle therefore wait
    // for each other, and each reads its own answer.
    std::lock_guard lock(c->mutex);
    uint64_t id = c->nextId++;
    san::FrameHeader header;
    // The reply must carry the request's id and its type with the reply bit set. A frame that does
    // not match counts as a broken connection, because the stream can no longer be paired with
    // requests.
    if (c->fd < 0 || !san::send_frame(c->fd, type, id, request.bytes().data(), request.bytes().size()) ||
        !san::read_header(c->fd, header) || header.id != id || header.type != (type | san::kReplyBit)) {
        return RPC_S_SERVER_UNAVAILABLE;
    }
    // If the call fails before this point, reply stays as the caller passed it, usually empty.
    // Callers that parse it anyway must check the reader before using the values.
    reply.assign(header.length, 0);
    if (!san::read_exact(c->fd, reply.data(), reply.size()) || reply.size() < 4)
        return RPC_S_SERVER_UNAVAILABLE;
    DWORD rc;
    // The result is the first four bytes in host byte order. memcpy avoids reading a DWORD through
    // a byte pointer.
    std::memcpy(&rc, reply.data(), 4);
    return rc;
}

// The same, for calls whose reply carries no fields beyond the result.
DWORD call(Cluster *c, uint32_t type, const w::Writer &request)
{
    std::vector<uint8_t> reply;
    return call(c, type, request, reply);
}

// Reads the Fields after a reply's result.
w::Reader fields(const std::vector<uint8_t> &reply)
{
    w::Reader r(reply);
    // Skips the result that call has already returned, leaving the reader at the first field.
    r.u32();
    return r;
}

// Copies a name by the cluster's rule.
DWORD copy_name(const std::u16string &name, LPWSTR out, LPDWORD cch)
{
    // With neither buffer nor length there is nothing to report, so callers can leave out both; a
    // buffer without a length is an error.
    if (!cch)
        return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // Lengths are in characters without the terminator. For "Node1" a length of 5 gives
    // ERROR_MORE_DATA and sets 5, while 6 is enough and also sets 5. A caller sizing its buffer
    // must add one. A null buffer asks for the length and succeeds.
    if (!out || *cch <= name.size()) {
        *cch = static_cast<DWORD>(name.size());
        return out ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    // The extra character copies the terminator; times 2 because a UTF-16 unit has two bytes.
    std::memcpy(out, name.c_str(), (name.size() + 1) * 2);
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

std::u16string wide(const std::string &s)
{
    return qv::reg::to_utf16(s);
}

// The machine directory of a computer name, found as a remote registry
// finds it (this machine itself for its own name), or an empty string.
std::string machine_named(const std::string &name)
{
    char dir[4096];
    if (QvFindMachine(name.c_str(), dir, sizeof dir) != ERROR_SUCCESS)
        return {};
    // A successful lookup with an empty directory stands for this machine itself.
    return dir[0] ? std::string(dir) : qv::machine_dir();
}

// Finds the machine's cluster, connects to its service and introduces itself with the machine
// directory. It returns null on any failure, without setting the last error, so each caller
// chooses its own code. The result belongs to the caller.
Cluster *connect(const std::string &machine)
{
    std::string dir = machine.empty() ? std::string() : qv::cluster::cluster_of_machine(machine);
    if (dir.empty())
        return nullptr;
    // Until release, every early return deletes the object, and its destructor closes the socket
    // if one was opened.
    auto c = std::unique_ptr<Cluster>(new (std::nothrow) Cluster);
    if (!c)
        return nullptr;
    c->dir = dir;
    c->fd = san::connect_unix(dir + "/" + w::kSocketPath);
    std::vector<uint8_t> reply;
    if (c->fd < 0 || call(c.get(), w::kHello, w::Writer().text(machine), reply) != ERROR_SUCCESS)
        return nullptr;
    w::Reader r = fields(reply);
    c->node = r.u32();
    // The handle is given out only if the reply held a node id other than 0.
    return r.ok() && c->node ? c.release() : nullptr;
}

// Undoes the cast of hand_out. The handle types carry no check of their own, so h must come from
// hand_out and still be open; callers test for null first.
template <typename H> Named *named(H h)
{
    return reinterpret_cast<Named *>(h);
}

template <typename H> H hand_out(Cluster *c, std::string name)
{
    // nothrow keeps a failed allocation of the handle from throwing through the C interface; it
    // becomes null with a last error.
    auto *n = new (std::nothrow) Named{c, std::move(name)};
    if (!n)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return reinterpret_cast<H>(n);
}

// Asks for an object's info; on success the handle names it as the service
// spells it (the reply's last text).
template <typename H> H open_named(Cluster *c, uint32_t type, LPCWSTR name)
{
    if (!c || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<uint8_t> reply;
    // The info request serves as the test that the object exists: any failing result becomes the
    // last error, and no handle is made.
    DWORD rc = call(c, type, w::Writer().text(utf8(name)), reply);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return hand_out<H>(c, utf8(name));
}

// Fetches the whole list in one request and keeps it in the handle. The object text selects whose
// list it is: empty for the cluster, "g" plus a name for a group, "r" plus a name for a resource.
template <typename E> E open_enum(Cluster *c, DWORD kind, const std::string &object)
{
    if (!c) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<uint8_t> reply;
    DWORD rc = call(c, w::kEnum, w::Writer().u32(kind).text(object), reply);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    auto e = std::unique_ptr<Enumeration>(new (std::nothrow) Enumeration);
    if (!e) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w::Reader r = fields(reply);
    // The count comes first, then a type and a name for each item. Testing r.ok() ends the loop if
    // the count promises more than the reply holds.
    for (uint32_t i = 0, n = r.u32(); i < n && r.ok(); ++i) {
        DWORD type = r.u32();
        e->items.emplace_back(type, wide(r.text()));
    }
    // The reply must be used up exactly. A short or overlong one gives no handle at all rather
    // than a partial list.
    if (!r.done()) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    return reinterpret_cast<E>(e.release());
}

template <typename E> DWORD enum_count(E e)
{
    // A null handle counts as an empty list.
    return e ? static_cast<DWORD>(reinterpret_cast<Enumeration *>(e)->items.size()) : 0;
}

template <typename E> DWORD enum_item(E e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD cch)
{
    auto *en = reinterpret_cast<Enumeration *>(e);
    if (!en || !cch)
        return ERROR_INVALID_PARAMETER;
    // This result is how a caller that counts the index up from 0 learns that the list is
    // finished.
    if (index >= en->items.size())
        return ERROR_NO_MORE_ITEMS;
    // Written before the name is copied, so the type is valid even when the call returns
    // ERROR_MORE_DATA.
    if (type)
        *type = en->items[index].first;
    return copy_name(en->items[index].second, name, cch);
}

template <typename E> DWORD enum_close(E e)
{
    // Deleting null does nothing, so closing a null handle also succeeds.
    delete reinterpret_cast<Enumeration *>(e);
    return ERROR_SUCCESS;
}

BOOL close_named(void *h)
{
    delete static_cast<Named *>(h);
    return TRUE;
}

// Shared by the resource and the type control. The two differ in the request type and in whether
// object names a resource or a type; the fields and the treatment of the buffers are the same.
DWORD control(Cluster *c, uint32_t type, const std::string &object, HNODE node, DWORD code, LPVOID in,
              DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned)
{
    // An input size without a buffer is refused; a buffer with size 0 is allowed.
    if (!c || (!in && inSize))
        return ERROR_INVALID_PARAMETER;
    w::Writer request;
    // Fields go in a fixed order: object, host node, code, input, output size. No host node is
    // sent as an empty text, and a missing output buffer as size 0, whatever outSize says.
    request.text(object)
        .text(node ? named(node)->name : std::string())
        .u32(code)
        .data(std::span(static_cast<const uint8_t *>(in), in ? inSize : 0))
        .u32(out ? outSize : 0);
    std::vector<uint8_t> reply;
    DWORD rc = call(c, type, request, reply);
    w::Reader r = fields(reply);
    DWORD bytes = r.u32();
    std::vector<uint8_t> data = r.data();
    // A reply without the expected fields, as after a broken connection, leaves the caller's
    // buffer and count untouched.
    if (!r.ok())
        return rc;
    // Set for failing results too, so a caller whose buffer was too small can learn the size from
    // it.
    if (returned)
        *returned = bytes;
    // Never copies more than the caller's buffer holds: 40 bytes of data with outSize 16 copy 16.
    // ERROR_RESOURCE_PROPERTIES_STORED is not ERROR_SUCCESS but is treated as one that may carry
    // data.
    if ((rc == ERROR_SUCCESS || rc == ERROR_RESOURCE_PROPERTIES_STORED) && out && !data.empty())
        std::memcpy(out, data.data(), std::min<size_t>(data.size(), outSize));
    return rc;
}

} // namespace

extern "C" HCLUSTER OpenCluster(LPCWSTR lpszClusterName)
{
    // A null name means this machine. A name that cannot be found gives an empty directory, which
    // connect turns into null and so into the same error as an unreachable service.
    std::string machine = lpszClusterName ? machine_named(utf8(lpszClusterName)) : qv::machine_dir();
    Cluster *c = connect(machine);
    if (!c)
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return reinterpret_cast<HCLUSTER>(c);
}

extern "C" BOOL CloseCluster(HCLUSTER hCluster)
{
    // Close the node, group and resource handles first, since they still point to this object.
    // Enumerations may outlive it.
    delete reinterpret_cast<Cluster *>(hCluster);
    return TRUE;
}

extern "C" DWORD GetNodeClusterState(LPCWSTR lpszNodeName, LPDWORD pdwClusterState)
{
    if (!pdwClusterState)
        return ERROR_INVALID_PARAMETER;
    std::string machine = lpszNodeName ? machine_named(utf8(lpszNodeName)) : qv::machine_dir();
    // A machine that cannot be found is reported like one that belongs to no cluster, as a state
    // and not as an error.
    if (machine.empty() || qv::cluster::cluster_of_machine(machine).empty()) {
        *pdwClusterState = ClusterStateNotConfigured;
        return ERROR_SUCCESS;
    }
    // Whether the service runs is found by a trial connection, which is closed again at once.
    Cluster *c = connect(machine);
    *pdwClusterState = c ? ClusterStateRunning : ClusterStateNotRunning;
    delete c;
    return ERROR_SUCCESS;
}

extern "C" HNODE OpenClusterNode(HCLUSTER hCluster, LPCWSTR lpszNodeName)
{
    return open_named<HNODE>(reinterpret_cast<Cluster *>(hCluster), w::kNodeInfo, lpszNodeName);
}

extern "C" BOOL CloseClusterNode(HNODE hNode)
{
    return close_named(hNode);
}

extern "C" CLUSTER_NODE_STATE GetClusterNodeState(HNODE hNode)
{
    if (!hNode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ClusterNodeStateUnknown;
    }
    std::vector<uint8_t> reply;
    DWORD rc = call(named(hNode)->cluster, w::kNodeInfo, w::Writer().text(named(hNode)->name), reply);
    w::Reader r = fields(reply);
    // The node's id comes before its state in the reply and is not needed here.
    r.u32();
    DWORD state = r.u32();
    // The fields are read before the result is checked, so state counts only once both tests have
    // passed.
    if (rc != ERROR_SUCCESS || !r.ok()) {
        SetLastError(rc != ERROR_SUCCESS ? rc : RPC_S_SERVER_UNAVAILABLE);
        return ClusterNodeStateUnknown;
    }
    return static_cast<CLUSTER_NODE_STATE>(state);
}

extern "C" DWORD GetClusterNodeId(HNODE hNode, LPWSTR lpszNodeId, LPDWORD lpcchName)
{
    if (!lpcchName)
        return ERROR_INVALID_PARAMETER;
    DWORD id = 0;
    // With a handle the service is asked for that node's id. Without one, a short-lived connection
    // to this machine's cluster supplies the id from its greeting.
    if (hNode) {
        std::vector<uint8_t> reply;
        DWORD rc = call(named(hNode)->cluster, w::kNodeInfo, w::Writer().text(named(hNode)->name), reply);
        if (rc != ERROR_SUCCESS)
            return rc;
        w::Reader r = fields(reply);
        id = r.u32();
        if (!r.ok())
            return RPC_S_SERVER_UNAVAILABLE;
    } else {
        Cluster *c = connect(qv::machine_dir());
        if (!c)
            return RPC_S_SERVER_UNAVAILABLE;
        id = c->node;
        delete c;
    }
    // The id is returned as decimal text: 12 becomes "12", which needs room for three characters.
    return copy_name(wide(std::to_string(id)), lpszNodeId, lpcchName);
}

extern "C" HCLUSENUM ClusterOpenEnum(HCLUSTER hCluster, DWORD dwType)
{
    return open_enum<HCLUSENUM>(reinterpret_cast<Cluster *>(hCluster), dwType, "");
}
extern "C" DWORD ClusterGetEnumCount(HCLUSENUM hEnum)
{
    return enum_count(hEnum);
}
extern "C" DWORD ClusterEnum(HCLUSENUM hEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszName,
                             LPDWORD lpcchName)
{
    return enum_item(hEnum, dwIndex, lpdwType, lpszName, lpcchName);
}
extern "C" DWORD ClusterCloseEnum(HCLUSENUM hEnum)
{
    return enum_close(hEnum);
}

extern "C" HGROUPENUM ClusterGroupOpenEnum(HGROUP hGroup, DWORD dwType)
{
    // The letter in front of the name tells the service which kind of object is meant, as the same
    // request type serves every enumeration.
    return hGroup ? open_enum<HGROUPENUM>(named(hGroup)->cluster, dwType, "g" + named(hGroup)->name)
                  : nullptr;
}
extern "C" DWORD ClusterGroupGetEnumCount(HGROUPENUM hGroupEnum)
{
    return enum_count(hGroupEnum);
}
extern "C" DWORD ClusterGroupEnum(HGROUPENUM hGroupEnum, DWORD dwIndex, LPDWORD lpdwType,
                                  LPWSTR lpszResourceName, LPDWORD lpcchName)
{
    return enum_item(hGroupEnum, dwIndex, lpdwType, lpszResourceName, lpcchName);
}
extern "C" DWORD ClusterGroupCloseEnum(HGROUPENUM hGroupEnum)
{
    return enum_close(hGroupEnum);
}

extern "C" HRESENUM ClusterResourceOpenEnum(HRESOURCE hResource, DWORD dwType)
{
    return hResource ? open_enum<HRESENUM>(named(hResource)->cluster, dwType, "r" + named(hResource)->name)
                     : nullptr;
}
extern "C" DWORD ClusterResourceGetEnumCount(HRESENUM hResEnum)
{
    return enum_count(hResEnum);
}
extern "C" DWORD ClusterResourceEnum(HRESENUM hResEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszName,
                                     LPDWORD lpcchName)
{
    return enum_item(hResEnum, dwIndex, lpdwType, lpszName, lpcchName);
}
extern "C" DWORD ClusterResourceCloseEnum(HRESENUM hResEnum)
{
    return enum_close(hResEnum);
}

extern "C" HGROUP OpenClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName)
{
    return open_named<HGROUP>(reinterpret_cast<Cluster *>(hCluster), w::kGroupInfo, lpszGroupName);
}

extern "C" HGROUP CreateClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName)
{
    auto *c = reinterpret_cast<Cluster *>(hCluster);
    if (!c || !lpszGroupName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The handle is made only after the service has accepted the group. If allocating it then
    // fails, the caller gets null although the group exists.
    DWORD rc = call(c, w::kCreateGroup, w::Writer().text(utf8(lpszGroupName)));
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return hand_out<HGROUP>(c, utf8(lpszGroupName));
}

extern "C" DWORD DeleteClusterGroup(HGROUP hGroup)
{
    if (!hGroup)
        return ERROR_INVALID_PARAMETER;
    return call(named(hGroup)->cluster, w::kDeleteGroup, w::Writer().text(named(hGroup)->name));
}

extern "C" BOOL CloseClusterGroup(HGROUP hGroup)
{
    return close_named(hGroup);
}

extern "C" CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP hGroup, LPWSTR lpszNodeName, LPDWORD lpcchNodeName)
{
    if (!hGroup) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ClusterGroupStateUnknown;
    }
    std::vector<uint8_t> reply;
    DWORD rc = call(named(hGroup)->cluster, w::kGroupInfo, w::Writer().text(named(hGroup)->name), reply);
    w::Reader r = fields(reply);
    DWORD state = r.u32();
    std::string owner = r.text();
    if (rc == ERROR_SUCCESS && !r.ok())
        rc = RPC_S_SERVER_UNAVAILABLE;
    // The owner is optional. If its buffer is too short, the call returns the unknown state with
    // ERROR_MORE_DATA as last error and the length in lpcchNodeName, so a caller must check the
    // last error before taking the group's state as unknown.
    if (rc == ERROR_SUCCESS && lpszNodeName)
        rc = copy_name(wide(owner), lpszNodeName, lpcchNodeName);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return ClusterGroupStateUnknown;
    }
    return static_cast<CLUSTER_GROUP_STATE>(state);
}

extern "C" DWORD MoveClusterGroup(HGROUP hGroup, HNODE hDestinationNode)
{
    if (!hGroup)
        return ERROR_INVALID_PARAMETER;
    // Without a destination an empty node name is sent, and the choice is left to the service.
    return call(
        named(hGroup)->cluster, w::kMoveGroup,
        w::Writer().text(named(hGroup)->name).text(hDestinationNode ? named(hDestinationNode)->name : ""));
}

extern "C" DWORD OnlineClusterGroup(HGROUP hGroup, HNODE hDestinationNode)
{
    // A null group is reported first; a valid group with a destination node is declined, as the
    // request has no field for one.
    if (!hGroup || hDestinationNode)
        return hGroup ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
    return call(named(hGroup)->cluster, w::kOnlineGroup, w::Writer().text(named(hGroup)->name));
}

extern "C" DWORD OfflineClusterGroup(HGROUP hGroup)
{
    if (!hGroup)
        return ERROR_INVALID_PARAMETER;
    return call(named(hGroup)->cluster, w::kOfflineGroup, w::Writer().text(named(hGroup)->name));
}

extern "C" HRESOURCE OpenClusterResource(HCLUSTER hCluster, LPCWSTR lpszResourceName)
{
    return open_named<HRESOURCE>(reinterpret_cast<Cluster *>(hCluster), w::kResourceInfo, lpszResourceName);
}

extern "C" HRESOURCE CreateClusterResource(HGROUP hGroup, LPCWSTR lpszResourceName, LPCWSTR lpszResourceType,
                                           DWORD dwFlags)
{
    if (!hGroup || !lpszResourceName || !lpszResourceType) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The new resource's handle borrows the group's cluster handle, so it does not depend on the
    // group handle staying open.
    Cluster *c = named(hGroup)->cluster;
    DWORD rc = call(c, w::kCreateResource,
                    w::Writer()
                        .text(named(hGroup)->name)
                        .text(utf8(lpszResourceName))
                        .text(utf8(lpszResourceType))
                        .u32(dwFlags));
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return nullptr;
    }
    return hand_out<HRESOURCE>(c, utf8(lpszResourceName));
}

extern "C" DWORD DeleteClusterResource(HRESOURCE hResource)
{
    if (!hResource)
        return ERROR_INVALID_PARAMETER;
    return call(named(hResource)->cluster, w::kDeleteResource, w::Writer().text(named(hResource)->name));
}

extern "C" DWORD OnlineClusterResource(HRESOURCE hResource)
{
    if (!hResource)
        return ERROR_INVALID_PARAMETER;
    return call(named(hResource)->cluster, w::kOnlineResource, w::Writer().text(named(hResource)->name));
}

extern "C" DWORD OfflineClusterResource(HRESOURCE hResource)
{
    if (!hResource)
        return ERROR_INVALID_PARAMETER;
    return call(named(hResource)->cluster, w::kOfflineResource, w::Writer().text(named(hResource)->name));
}

extern "C" BOOL CloseClusterResource(HRESOURCE hResource)
{
    return close_named(hResource);
}

extern "C" CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE hResource, LPWSTR lpszNodeName,
                                                          LPDWORD lpcchNodeName, LPWSTR lpszGroupName,
                                                          LPDWORD lpcchGroupName)
{
    if (!hResource) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ClusterResourceStateUnknown;
    }
    std::vector<uint8_t> reply;
    DWORD rc =
        call(named(hResource)->cluster, w::kResourceInfo, w::Writer().text(named(hResource)->name), reply);
    w::Reader r = fields(reply);
    DWORD state = r.u32();
    std::string owner = r.text(), group = r.text();
    if (rc == ERROR_SUCCESS && !r.ok())
        rc = RPC_S_SERVER_UNAVAILABLE;
    if (rc == ERROR_SUCCESS && lpszNodeName)
        rc = copy_name(wide(owner), lpszNodeName, lpcchNodeName);
    // Runs only if the node name fitted. When both buffers are too short, the first call reports
    // the node's length, and the group's is learned on the next one.
    if (rc == ERROR_SUCCESS && lpszGroupName)
        rc = copy_name(wide(group), lpszGroupName, lpcchGroupName);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return ClusterResourceStateUnknown;
    }
    return static_cast<CLUSTER_RESOURCE_STATE>(state);
}

namespace
{

// One request type covers both directions: add is 1 to create the dependency and 0 to remove it.
// It goes over the connection of hResource, and hDependsOn contributes only its name, so both
// should belong to the same cluster.
DWORD dependency(HRESOURCE hResource, HRESOURCE hDependsOn, uint32_t add)
{
    if (!hResource || !hDependsOn)
        return ERROR_INVALID_PARAMETER;
    return call(named(hResource)->cluster, w::kDependency,
                w::Writer().u32(add).text(named(hResource)->name).text(named(hDependsOn)->name));
}

} // namespace

extern "C" DWORD AddClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn)
{
    return dependency(hResource, hDependsOn, 1);
}

extern "C" DWORD RemoveClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn)
{
    return dependency(hResource, hDependsOn, 0);
}

extern "C" DWORD GetClusterQuorumResource(HCLUSTER hCluster, LPWSTR lpszResourceName,
                                          LPDWORD lpcchResourceName, LPWSTR lpszDeviceName,
                                          LPDWORD lpcchDeviceName, LPDWORD lpdwMaxQuorumLogSize)
{
    auto *c = reinterpret_cast<Cluster *>(hCluster);
    if (!c)
        return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> reply;
    DWORD rc = call(c, w::kQuorum, w::Writer(), reply);
    if (rc != ERROR_SUCCESS)
        return rc;
    w::Reader r = fields(reply);
    // The order of the reads matters: the resource's name comes before the device.
    std::string name = r.text(), device = r.text();
    if (!r.ok())
        return RPC_S_SERVER_UNAVAILABLE;
    if (lpdwMaxQuorumLogSize)
        *lpdwMaxQuorumLogSize = 0;
    // Both lengths are reported even when only one buffer is short.
    DWORD a = copy_name(wide(name), lpszResourceName, lpcchResourceName);
    // Evaluated whatever the first copy returned; if both fail, the error of the resource name is
    // the one returned. Either pair of arguments may be null.
    DWORD b = copy_name(wide(device), lpszDeviceName, lpcchDeviceName);
    return a != ERROR_SUCCESS ? a : b;
}

extern "C" DWORD CreateClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName,
                                           LPCWSTR lpszDisplayName, LPCWSTR lpszResourceTypeDll,
                                           DWORD dwLooksAlivePollInterval, DWORD dwIsAlivePollInterval)
{
    auto *c = reinterpret_cast<Cluster *>(hCluster);
    // The display name is optional and is sent as empty text when null; type name and library are
    // required.
    if (!c || !lpszResourceTypeName || !lpszResourceTypeDll)
        return ERROR_INVALID_PARAMETER;
    return call(c, w::kCreateType,
                w::Writer()
                    .text(utf8(lpszResourceTypeName))
                    .text(utf8(lpszDisplayName))
                    .text(utf8(lpszResourceTypeDll))
                    .u32(dwLooksAlivePollInterval)
                    .u32(dwIsAlivePollInterval));
}

extern "C" DWORD DeleteClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName)
{
    auto *c = reinterpret_cast<Cluster *>(hCluster);
    if (!c || !lpszResourceTypeName)
        return ERROR_INVALID_PARAMETER;
    return call(c, w::kDeleteType, w::Writer().text(utf8(lpszResourceTypeName)));
}

extern "C" DWORD ClusterResourceControl(HRESOURCE hResource, HNODE hHostNode, DWORD dwControlCode,
                                        LPVOID lpInBuffer, DWORD cbInBufferSize, LPVOID lpOutBuffer,
                                        DWORD cbOutBufferSize, LPDWORD lpBytesReturned)
{
    if (!hResource)
        return ERROR_INVALID_PARAMETER;
    // The host node, like the resource, is sent by name, so its handle is needed only during this
    // call.
    return control(named(hResource)->cluster, w::kControl, named(hResource)->name, hHostNode, dwControlCode,
                   lpInBuffer, cbInBufferSize, lpOutBuffer, cbOutBufferSize, lpBytesReturned);
}

extern "C" DWORD ClusterResourceTypeControl(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName, HNODE hHostNode,
                                            DWORD dwControlCode, LPVOID lpInBuffer, DWORD cbInBufferSize,
                                            LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                                            LPDWORD lpBytesReturned)
{
    // A null cluster handle is caught by control, so only the name is checked here.
    if (!lpszResourceTypeName)
        return ERROR_INVALID_PARAMETER;
    return control(reinterpret_cast<Cluster *>(hCluster), w::kTypeControl, utf8(lpszResourceTypeName),
                   hHostNode, dwControlCode, lpInBuffer, cbInBufferSize, lpOutBuffer, cbOutBufferSize,
                   lpBytesReturned);
}

extern "C" HKEY GetClusterResourceKey(HRESOURCE hResource, REGSAM)
{
    if (!hResource) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKEY key = nullptr;
    // Opens the key from the cluster's directory and the stored resource name, without asking the
    // service. The access mask has no name because it plays no part.
    LONG rc = qv::cluster::open_registry_key(named(hResource)->cluster->dir,
                                             "Resources\\" + named(hResource)->name, true, &key);
    // The last error is set only on failure, so callers should test the returned key first.
    if (rc != ERROR_SUCCESS)
        SetLastError(static_cast<DWORD>(rc));
    return key;
}

extern "C" HKEY GetClusterKey(HCLUSTER hCluster, REGSAM)
{
    auto *c = reinterpret_cast<Cluster *>(hCluster);
    HKEY key = nullptr;
    // A null handle takes the same error path as a failed open: null is returned and the code goes
    // to the last error.
    LONG rc = c ? qv::cluster::open_registry_key(c->dir, "", true, &key) : ERROR_INVALID_PARAMETER;
    if (rc != ERROR_SUCCESS)
        SetLastError(static_cast<DWORD>(rc));
    return key;
}
