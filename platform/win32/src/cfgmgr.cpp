// The configuration manager's device nodes, answered by simhost's PnP
// manager over the kernel socket.
#include "cfgmgr_nodes.h"
#include "device_ksock.h"

#include "qv/ksock.h"
#include "qvwin/cfgmgr32.h"

#include <mutex>
#include <string>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// DEVINST values are indices into the instance ids located so far (0 is no
// node); an id located twice keeps its first value.
struct Nodes {
    std::mutex lock;
    std::vector<std::string> ids{std::string("<none>")};
};

Nodes &nodes()
{
    static Nodes *n = new Nodes;
    return *n;
}

} // namespace

CONFIGRET cm_pnp_call(uint32_t op, uint32_t flags, const std::string &id, std::string *text)
{
    ks::PnpRequest request{op, flags, static_cast<uint32_t>(id.size())};
    KsockReply reply;
    DWORD error = 0;
    if (!ksock_call(ks::kPnp, &request, sizeof request, id.data(), id.size(), reply, error))
        return CR_FAILURE;
    std::string_view payload = reply.payload;
    ks::StatusReply answer;
    if (!ks::take(payload, answer) || payload.size() != answer.textLength)
        return CR_FAILURE;
    if (text)
        text->assign(payload.data(), payload.size());
    return static_cast<CONFIGRET>(answer.status);
}

DEVINST cm_node_of(const std::string &id)
{
    Nodes &n = nodes();
    std::lock_guard<std::mutex> hold(n.lock);
    for (size_t i = 1; i < n.ids.size(); ++i)
        if (n.ids[i] == id)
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

} // namespace qvwin

using namespace qvwin;

extern "C" CONFIGRET CM_Locate_DevNodeA(PDEVINST devInst, DEVINSTID_A deviceId, ULONG flags)
{
    if (!devInst)
        return CR_INVALID_POINTER;
    if (flags & ~ULONG(CM_LOCATE_DEVNODE_PHANTOM))
        return CR_INVALID_FLAG;
    std::string id = deviceId ? deviceId : "";
    CONFIGRET r = cm_pnp_call(ks::kPnpLocate, 0, id, nullptr);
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
    return cm_pnp_call(ks::kPnpReenumerate, (flags & CM_REENUMERATE_SYNCHRONOUS) ? ks::kPnpSynchronous : 0u,
                       id, nullptr);
}
