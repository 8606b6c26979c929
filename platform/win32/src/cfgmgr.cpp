// The configuration manager's device nodes, answered by simhost's PnP
// manager over the kernel socket; the instances the registry records
// (CurrentControlSet\Enum) for the phantoms.
#include "cfgmgr_nodes.h"
#include "device_ksock.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qvwin/cfgmgr32.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// Implements the configuration manager's calls on device nodes. A caller first turns an instance
// id into a DEVINST, and later calls turn that handle back into the id, send it to the PnP manager
// with cm_pnp_call and translate the reply. The handle table is shared by the whole process and
// guarded by its own lock. State and family relations are asked for afresh on each call, while the
// registry serves only instances that may have no node.
const std::string kEnum = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum";

// DEVINST values are indices into the instance ids located so far (0 is no
// node); an id located twice keeps its first value.
struct Nodes {
    std::mutex lock;
    // The placeholder occupies index 0, so the first located id gets handle 1 and a DEVINST of 0
    // can be refused.
    std::vector<std::string> ids{std::string("<none>")};
};

Nodes &nodes()
{
    // The table is allocated once and never freed, so it stays usable while static objects are
    // being destroyed at exit.
    static Nodes *n = new Nodes;
    return *n;
}

// "name=value" lines of a reply's text.
std::vector<std::pair<std::string, std::string>> fields(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    return out;
}

CONFIGRET give_text(const std::string &text, PCHAR buffer, ULONG length)
{
    if (!buffer)
        return CR_INVALID_POINTER;
    // The NUL has to fit as well: an id of 10 characters needs a length of 11. With a length of 10
    // the caller gets the 10 characters without a NUL, together with CR_BUFFER_SMALL.
    if (length < text.size() + 1) {
        if (length > 0) {
            std::memcpy(buffer, text.data(), length);
        }
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return CR_SUCCESS;
}

} // namespace

std::vector<std::string> registry_subkeys(qv::reg::Registry &reg, const std::string &path)
{
    std::vector<std::string> names;
    qv::reg::Key key;
    if (reg.open_key(path, key) != qv::reg::Status::ok)
        return names;
    qv::reg::SubkeyEntry entry;
    // The index is walked upwards until the registry reports anything other than ok, so an error
    // in the middle ends the list just as its natural end does.
    for (uint32_t i = 0; reg.enum_key(key, i, entry) == qv::reg::Status::ok; i++)
        names.push_back(entry.name);
    return names;
}

// Sends the fixed request followed by the id's bytes, whose count travels in the request, so no
// NUL is sent. CR_FAILURE can mean a failed transport as well as a status the manager itself
// returned; change_node tells them apart by the text.
CONFIGRET cm_pnp_call(uint32_t op, uint32_t flags, const std::string &id, std::string *text)
{
    ks::PnpRequest request{op, flags, static_cast<uint32_t>(id.size())};
    KsockReply reply;
    DWORD error = 0;
    if (!ksock_call(ks::kPnp, &request, sizeof request, id.data(), id.size(), reply, error))
        return CR_FAILURE;
    std::string_view payload = reply.payload;
    ks::StatusReply answer;
    // The bytes after the status header must be exactly the announced text, so a cut or overlong
    // reply is refused before *text is touched.
    if (!ks::take(payload, answer) || payload.size() != answer.textLength)
        return CR_FAILURE;
    // The text is handed over for failing statuses too, since callers read the veto or the
    // ntstatus from it.
    if (text)
        text->assign(payload.data(), payload.size());
    return static_cast<CONFIGRET>(answer.status);
}

// Instance ids are compared without case, as the PnP manager compares them:
// an id located in another case names the same node and keeps its handle.
DEVINST cm_node_of(const std::string &id)
{
    Nodes &n = nodes();
    std::lock_guard<std::mutex> hold(n.lock);
    // The search and the append happen under one lock, so two threads locating the same id cannot
    // give it two handles. Entries are only ever appended, which keeps earlier handles valid.
    for (size_t i = 1; i < n.ids.size(); ++i)
        if (strcasecmp(n.ids[i].c_str(), id.c_str()) == 0)
            return static_cast<DEVINST>(i);
    n.ids.push_back(id);
    return static_cast<DEVINST>(n.ids.size() - 1);
}

bool cm_node_id(DEVINST devInst, std::string &id)
{
    Nodes &n = nodes();
    std::lock_guard<std::mutex> hold(n.lock);
    if (devInst == 0 || devInst >= n.ids.size())
        return false;
    id = n.ids[devInst];
    return true;
}

bool node_info(const std::string &id, NodeInfo &info)
{
    std::string text;
    if (cm_pnp_call(ks::kPnpInfo, 0, id, &text) != CR_SUCCESS)
        return false;
    // The caller's structure is reset only once the query has succeeded, which also keeps children
    // of an earlier query from being mixed with the new ones.
    info = NodeInfo{};
    for (const auto &[name, value] : fields(text)) {
        if (name == "state")
            info.state = std::stoi(value);
        else if (name == "disabled")
            info.disabled = value == "1";
        else if (name == "service")
            info.hasService = value == "1";
        else if (name == "devicestate")
            info.deviceState = static_cast<uint32_t>(std::stoul(value));
        else if (name == "parent")
            info.parent = value;
        else if (name == "child")
            info.children.push_back(value);
    }
    return true;
}

bool registered_instance(const std::string &id)
{
    std::shared_ptr<qv::reg::Registry> r;
    qv::reg::Key key;
    // The empty id is refused first, because it names the root and has no instance key of its own
    // below Enum.
    return !id.empty() && qv::reg::Registry::local(r) == qv::reg::Status::ok &&
           r->open_key(kEnum + "\\" + id, key) == qv::reg::Status::ok;
}

std::vector<std::string> registered_instances()
{
    std::vector<std::string> ids;
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::local(r) != qv::reg::Status::ok)
        return ids;
    // Instance ids have three parts, so three levels of keys are walked: enumerator, device and
    // instance. A level without subkeys simply adds nothing.
    for (const std::string &enumerator : registry_subkeys(*r, kEnum))
        for (const std::string &device : registry_subkeys(*r, kEnum + "\\" + enumerator))
            for (const std::string &instance :
                 registry_subkeys(*r, kEnum + "\\" + enumerator + "\\" + device))
                ids.push_back(enumerator + "\\" + device + "\\" + instance);
    return ids;
}

CONFIGRET node_status(const std::string &id, ULONG &status, ULONG &problem)
{
    NodeInfo info;
    if (!node_info(id, info))
        return CR_NO_SUCH_DEVINST;
    // Both outputs are written only after the node was found, so a failed query leaves the
    // caller's values alone.
    status = problem = 0;
    if (strncasecmp(id.c_str(), "Root\\", 5) == 0)
        status |= DN_ROOT_ENUMERATED;
    if (!(info.deviceState & kPnpDeviceNotDisableable))
        status |= DN_DISABLEABLE;
    // Node states of the kernel's QVK_PNP_NODE_STATE.
    enum {
        kUninitialized,
        kInitialized,
        kStarted,
        kQueryStopped,
        kStopped,
        kQueryRemoved,
        kSurpriseRemoved,
        kRemoved,
        kFailed,
        kNoDriver
    };
    // The order of these tests decides which problem is reported. A disabled node reports
    // CM_PROB_DISABLED whatever its state, and therefore never DN_STARTED.
    if (info.disabled) {
        problem = CM_PROB_DISABLED;
    } else if (info.state == kStarted || info.state == kQueryStopped || info.state == kStopped ||
               info.state == kQueryRemoved) {
        // The stopped and query states count as started here. A device that flagged its own
        // failure keeps these bits and gets a problem code as well.
        status |= DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR | DN_NT_DRIVER;
        if (info.deviceState & kPnpDeviceFailed)
            problem = CM_PROB_FAILED_POST_START;
    } else if (info.state == kNoDriver || (!info.hasService && info.state != kRemoved)) {
        problem = CM_PROB_FAILED_INSTALL;
    } else if (info.state == kFailed) {
        problem = CM_PROB_FAILED_START;
    } else if (info.state == kRemoved || info.state == kSurpriseRemoved) {
        status |= DN_WILL_BE_REMOVED;
        problem = CM_PROB_WILL_BE_REMOVED;
    } else {
        problem = CM_PROB_NOT_CONFIGURED;
    }
    // DN_HAS_PROBLEM follows from the code chosen above, so the two outputs cannot disagree.
    if (problem)
        status |= DN_HAS_PROBLEM;
    return CR_SUCCESS;
}

} // namespace qvwin

using namespace qvwin;

extern "C" CONFIGRET CM_Locate_DevNodeA(PDEVINST devInst, DEVINSTID_A deviceId, ULONG flags)
{
    if (!devInst)
        return CR_INVALID_POINTER;
    if (flags & ~ULONG(CM_LOCATE_DEVNODE_PHANTOM))
        return CR_INVALID_FLAG;
    // A null id is taken as the empty one, which names the root.
    std::string id = deviceId ? deviceId : "";
    CONFIGRET r = cm_pnp_call(ks::kPnpLocate, 0, id, nullptr);
    // A phantom is an instance the registry records without a node.
    if (r == CR_NO_SUCH_DEVNODE && (flags & CM_LOCATE_DEVNODE_PHANTOM) && registered_instance(id))
        r = CR_SUCCESS;
    // The handle is made only after the id was confirmed, so failed lookups do not grow the table.
    if (r != CR_SUCCESS)
        return r;
    *devInst = cm_node_of(id);
    return CR_SUCCESS;
}

extern "C" CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG flags)
{
    if (flags & ~ULONG(CM_REENUMERATE_SYNCHRONOUS | CM_REENUMERATE_ASYNCHRONOUS))
        return CR_INVALID_FLAG;
    std::string id;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    // When both flags are given, the synchronous one wins.
    return cm_pnp_call(ks::kPnpReenumerate, (flags & CM_REENUMERATE_SYNCHRONOUS) ? ks::kPnpSynchronous : 0u,
                       id, nullptr);
}

extern "C" CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST devInst, ULONG flags)
{
    std::string id;
    if (!length)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    // The size leaves out the NUL, so a buffer for CM_Get_Device_IDA must be one byte longer than
    // the length given here.
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    *length = static_cast<ULONG>(id.size());
    return CR_SUCCESS;
}

extern "C" CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PCHAR buffer, ULONG length, ULONG flags)
{
    std::string id;
    if (flags)
        return CR_INVALID_FLAG;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    return give_text(id, buffer, length);
}

extern "C" CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devInst, ULONG flags)
{
    std::string id;
    if (!status || !problem)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    return node_status(id, *status, *problem);
}

extern "C" CONFIGRET CM_Get_Child(PDEVINST child, DEVINST devInst, ULONG flags)
{
    std::string id;
    NodeInfo info;
    if (!child)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    // The first entry of the child list is the child; the others are reached from it through
    // CM_Get_Sibling.
    if (!node_info(id, info) || info.children.empty())
        return CR_NO_SUCH_DEVNODE;
    *child = cm_node_of(info.children.front());
    return CR_SUCCESS;
}

extern "C" CONFIGRET CM_Get_Sibling(PDEVINST sibling, DEVINST devInst, ULONG flags)
{
    std::string id;
    NodeInfo self, parent;
    if (!sibling)
        return CR_INVALID_POINTER;
    if (flags)
        return CR_INVALID_FLAG;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    // Siblings are found through the parent: one query gives the parent's id and a second its
    // children. The root has no parent and is turned away before any query.
    if (id.empty() || !node_info(id, self) || !node_info(self.parent, parent))
        return CR_NO_SUCH_DEVNODE;
    // The bound leaves out the last child, which has no successor, and i + 1 also stays correct
    // for an empty list, where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < parent.children.size(); ++i)
        if (strcasecmp(parent.children[i].c_str(), id.c_str()) == 0) {
            *sibling = cm_node_of(parent.children[i + 1]);
            return CR_SUCCESS;
        }
    return CR_NO_SUCH_DEVNODE;
}

extern "C" DWORD CMP_WaitNoPendingInstallEvents(DWORD timeout)
{
    (void)timeout;
    return cm_pnp_call(ks::kPnpWaitIdle, 0, "", nullptr) == CR_SUCCESS ? WAIT_OBJECT_0 : WAIT_FAILED;
}

namespace
{

// A state change the kernel makes on a node: a veto comes back as
// CR_REMOVE_VETOED, a device that may not be disabled as CR_NOT_DISABLEABLE.
CONFIGRET change_node(DEVINST devInst, uint32_t op)
{
    std::string id, text;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    CONFIGRET r = cm_pnp_call(op, 0, id, &text);
    // Only CR_FAILURE needs the text. If the machine could not be reached the text is empty,
    // status stays 0 and the result remains CR_FAILURE.
    if (r != CR_FAILURE)
        return r;
    uint32_t status = 0;
    for (const auto &[name, value] : fields(text))
        if (name == "ntstatus")
            status = static_cast<uint32_t>(std::stoul(value));
    if (status == 0xC0000010u) // STATUS_INVALID_DEVICE_REQUEST
        return op == ks::kPnpDisable ? CR_NOT_DISABLEABLE : CR_FAILURE;
    // A status other than 0 and 0xC0000001 is taken as a refusal by the kernel and reported as a
    // veto.
    return status != 0 && status != 0xC0000001u ? CR_REMOVE_VETOED : CR_FAILURE;
}

} // namespace

extern "C" CONFIGRET CM_Disable_DevNode(DEVINST devInst, ULONG flags)
{
    return flags & ~ULONG(CM_DISABLE_BITS) ? CR_INVALID_FLAG : change_node(devInst, ks::kPnpDisable);
}

extern "C" CONFIGRET CM_Enable_DevNode(DEVINST devInst, ULONG flags)
{
    // Enabling has no operation of its own; it asks the manager to start the node.
    return flags ? CR_INVALID_FLAG : change_node(devInst, ks::kPnpStart);
}
