#include "service.h"

#include "qv/cluster/membership.h"
#include "qv/cluster/proplist.h"
#include "qv/cluster/registry.h"
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <filesystem>
#include <strings.h>

namespace simclus
{

namespace
{

namespace cl = qv::cluster;

constexpr uint32_t kDependencyNotFound = 5002;
constexpr uint32_t kDependencyExists = 5003;

bool online_or_pending(int32_t state)
{
    return state == ClusterResourceOnline || state == ClusterResourceOnlinePending ||
           state == ClusterResourceOfflinePending;
}

// The resource's Parameters key in the cluster registry (created on demand).
struct ParametersKey {
    HKEY key = nullptr;
    ~ParametersKey()
    {
        if (key)
            ClusterRegCloseKey(key);
    }
};

std::u16string wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

// Copies a control's answer by the cluster's rule (234 with the size).
uint32_t answer(std::span<const uint8_t> bytes, uint32_t outSize, qv::cluster::wire::Writer &out)
{
    if (outSize < bytes.size()) {
        out.u32(ERROR_MORE_DATA).u32(static_cast<uint32_t>(bytes.size())).data({});
        return ERROR_MORE_DATA;
    }
    out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(bytes.size())).data(bytes);
    return ERROR_SUCCESS;
}

} // namespace

std::string Service::node_name(uint32_t id)
{
    for (const cl::NodeRow &n : db_->nodes())
        if (n.id == id)
            return n.name;
    return {};
}

uint32_t Service::enumerate(uint32_t kind, const std::string &object, Writer &out)
{
    std::vector<std::pair<uint32_t, std::string>> items;
    if (object.empty()) {
        if (kind & CLUSTER_ENUM_NODE)
            for (const cl::NodeRow &n : db_->nodes())
                items.emplace_back(CLUSTER_ENUM_NODE, n.name);
        if (kind & CLUSTER_ENUM_RESTYPE)
            for (const cl::TypeRow &t : db_->types())
                items.emplace_back(CLUSTER_ENUM_RESTYPE, t.name);
        if (kind & CLUSTER_ENUM_RESOURCE)
            for (const cl::ResourceRow &r : db_->resources())
                items.emplace_back(CLUSTER_ENUM_RESOURCE, r.name);
        if (kind & CLUSTER_ENUM_GROUP)
            for (const cl::GroupRow &g : db_->groups())
                items.emplace_back(CLUSTER_ENUM_GROUP, g.name);
    } else if (object[0] == 'g') {
        // "g<name>": a group's contents.
        cl::GroupRow g;
        if (!db_->find_group(object.substr(1), g))
            return ERROR_GROUP_NOT_FOUND;
        if (kind & CLUSTER_GROUP_ENUM_CONTAINS)
            for (const cl::ResourceRow &r : db_->resources(g.name))
                items.emplace_back(CLUSTER_GROUP_ENUM_CONTAINS, r.name);
    } else {
        // "r<name>": what a resource depends on and what depends on it.
        cl::ResourceRow r;
        if (!db_->find_resource(object.substr(1), r))
            return ERROR_RESOURCE_NOT_FOUND;
        if (kind & CLUSTER_RESOURCE_ENUM_DEPENDS)
            for (const std::string &d : db_->depends_on(r.name))
                items.emplace_back(CLUSTER_RESOURCE_ENUM_DEPENDS, d);
        if (kind & CLUSTER_RESOURCE_ENUM_PROVIDES)
            for (const std::string &p : db_->provides_for(r.name))
                items.emplace_back(CLUSTER_RESOURCE_ENUM_PROVIDES, p);
    }
    out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(items.size()));
    for (auto &[type, name] : items)
        out.u32(type).text(name);
    return ERROR_SUCCESS;
}

uint32_t Service::control(const Caller &caller, const std::string &resource, const std::string &node,
                          uint32_t code, const std::vector<uint8_t> &in, uint32_t outSize, Writer &out)
{
    cl::ResourceRow r;
    cl::NodeRow n;
    if (!db_->find_resource(resource, r))
        return ERROR_RESOURCE_NOT_FOUND;
    if (!node.empty() && !db_->find_node(node, n))
        return ERROR_CLUSTER_NODE_NOT_FOUND;
    ParametersKey params;
    uint32_t rc = static_cast<uint32_t>(
        cl::open_registry_key(db_->dir(), "Resources\\" + r.name + "\\Parameters", true, &params.key));
    if (rc != ERROR_SUCCESS)
        return rc;
    static const RESUTIL_PROPERTY_ITEM kNoItems[] = {{}};
    switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
        return answer({}, outSize, out);
    case CLUSCTL_RESOURCE_GET_RESOURCE_TYPE: {
        std::u16string type = wide(r.type);
        return answer(std::span(reinterpret_cast<const uint8_t *>(type.c_str()), (type.size() + 1) * 2),
                      outSize, out);
    }
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
        DWORD required = 0;
        rc = ResUtilGetAllProperties(params.key, kNoItems, nullptr, 0, &required, &required);
        if (rc != ERROR_MORE_DATA)
            return rc;
        std::vector<uint8_t> list(required);
        rc = ResUtilGetAllProperties(params.key, kNoItems, list.data(), required, &required, &required);
        return rc == ERROR_SUCCESS ? answer(list, outSize, out) : rc;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES: {
        std::vector<cl::ListProperty> props;
        if (!cl::parse_property_list(in, props))
            return ERROR_INVALID_DATA;
        if (code == CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES)
            return answer({}, outSize, out);
        if (!caller.admin)
            return ERROR_ACCESS_DENIED;
        rc = ResUtilSetPrivatePropertyList(params.key, const_cast<uint8_t *>(in.data()),
                                           static_cast<DWORD>(in.size()));
        if (rc != ERROR_SUCCESS)
            return rc;
        answer({}, outSize, out);
        // Stored; a resource that is online takes the values when it next comes online.
        if (online_or_pending(r.state)) {
            Writer stored;
            stored.u32(ERROR_RESOURCE_PROPERTIES_STORED).u32(0).data({});
            out = stored;
            return ERROR_RESOURCE_PROPERTIES_STORED;
        }
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

uint32_t Service::type_control(const std::string &type, uint32_t code, uint32_t outSize, Writer &out)
{
    cl::TypeRow t;
    if (!db_->find_type(type, t))
        return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
    if (code == CLUSCTL_RESOURCE_TYPE_UNKNOWN)
        return answer({}, outSize, out);
    return ERROR_INVALID_FUNCTION;
}

std::optional<std::vector<uint8_t>> Service::handle(Caller &caller, uint32_t type, Reader &in)
{
    namespace w = qv::cluster::wire;
    std::lock_guard lock(mutex_);
    Writer out;
    std::string error;
    auto result = [&](uint32_t rc) -> std::optional<std::vector<uint8_t>> {
        if (!in.done())
            return std::nullopt;
        if (out.bytes().empty())
            out.u32(rc);
        return out.bytes();
    };
    // Everything but a hello needs a member's connection; every change an administrator.
    if (type != w::kHello && !caller.node) {
        (void)in.data();
        return std::nullopt;
    }
    auto change = [&]() { return caller.admin; };
    switch (type) {
    case w::kHello: {
        std::string machine = in.text();
        std::error_code ec;
        std::string absolute = std::filesystem::absolute(machine, ec).lexically_normal().string();
        for (const cl::NodeRow &n : db_->nodes())
            if (n.machine == absolute)
                caller.node = n.id;
        if (in.done())
            out.u32(caller.node ? ERROR_SUCCESS : ERROR_CLUSTER_NODE_NOT_FOUND).u32(caller.node);
        return result(0);
    }
    case w::kEnum: {
        uint32_t kind = in.u32();
        std::string object = in.text();
        if (!in.done())
            return std::nullopt;
        Writer list;
        uint32_t rc = enumerate(kind, object, list);
        if (rc == ERROR_SUCCESS)
            out = list;
        return result(rc);
    }
    case w::kNodeInfo: {
        std::string name = in.text();
        cl::NodeRow n;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_node(name, n))
            return result(ERROR_CLUSTER_NODE_NOT_FOUND);
        out.u32(ERROR_SUCCESS).u32(n.id).u32(cl::node_up(n) ? ClusterNodeUp : ClusterNodeDown).text(n.name);
        return result(0);
    }
    case w::kGroupInfo: {
        std::string name = in.text();
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        out.u32(ERROR_SUCCESS).u32(static_cast<uint32_t>(g.state)).text(node_name(g.owner)).text(g.name);
        return result(0);
    }
    case w::kCreateGroup: {
        std::string name = in.text();
        cl::GroupRow g;
        cl::ResourceRow r;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (name.empty())
            return result(ERROR_INVALID_PARAMETER);
        if (db_->find_group(name, g) || db_->find_resource(name, r))
            return result(ERROR_OBJECT_ALREADY_EXISTS);
        return result(db_->add_group({name, caller.node, ClusterGroupOffline}, error) ? 0
                                                                                      : ERROR_GEN_FAILURE);
    }
    case w::kDeleteGroup: {
        std::string name = in.text();
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!db_->resources(g.name).empty())
            return result(ERROR_DIR_NOT_EMPTY);
        return result(db_->remove_group(g.name) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kResourceInfo: {
        std::string name = in.text();
        cl::ResourceRow r;
        cl::GroupRow g;
        if (!in.done())
            return std::nullopt;
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        db_->find_group(r.group, g);
        out.u32(ERROR_SUCCESS)
            .u32(static_cast<uint32_t>(r.state))
            .text(node_name(g.owner))
            .text(r.group)
            .text(r.type)
            .text(r.name);
        return result(0);
    }
    case w::kCreateResource: {
        std::string group = in.text(), name = in.text(), typeName = in.text();
        uint32_t flags = in.u32();
        cl::GroupRow g;
        cl::ResourceRow r;
        cl::TypeRow t;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(group, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!db_->find_type(typeName, t))
            return result(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
        if (name.empty() || (flags & ~uint32_t{CLUSTER_RESOURCE_SEPARATE_MONITOR}))
            return result(ERROR_INVALID_PARAMETER);
        if (db_->find_resource(name, r) || db_->find_group(name, g))
            return result(ERROR_OBJECT_ALREADY_EXISTS);
        ParametersKey params;
        if (cl::open_registry_key(db_->dir(), "Resources\\" + name + "\\Parameters", true, &params.key) != 0)
            return result(ERROR_GEN_FAILURE);
        return result(
            db_->add_resource({name, group, t.name, (flags & CLUSTER_RESOURCE_SEPARATE_MONITOR) != 0,
                               ClusterResourceOffline},
                              error)
                ? 0
                : ERROR_GEN_FAILURE);
    }
    case w::kDeleteResource: {
        std::string name = in.text();
        cl::ResourceRow r;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_resource(name, r))
            return result(ERROR_RESOURCE_NOT_FOUND);
        if (online_or_pending(r.state))
            return result(ERROR_RESOURCE_ONLINE);
        return result(db_->remove_resource(r.name) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kDependency: {
        uint32_t add = in.u32();
        std::string name = in.text(), provider = in.text();
        cl::ResourceRow r, p;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_resource(name, r) || !db_->find_resource(provider, p))
            return result(ERROR_RESOURCE_NOT_FOUND);
        if (!add)
            return result(db_->remove_dependency(r.name, p.name) ? 0 : kDependencyNotFound);
        // Both in one group, and no resource may come to depend on itself.
        if (strcasecmp(r.group.c_str(), p.group.c_str()) != 0 || r.name == p.name)
            return result(ERROR_INVALID_PARAMETER);
        for (const std::string &d : db_->depends_on(r.name))
            if (d == p.name)
                return result(kDependencyExists);
        return result(db_->add_dependency(r.name, p.name, error) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kQuorum: {
        if (!in.done())
            return std::nullopt;
        std::string q = db_->quorum_resource();
        if (q.empty())
            return result(ERROR_RESOURCE_NOT_FOUND);
        out.u32(ERROR_SUCCESS).text(q).text("");
        return result(0);
    }
    case w::kCreateType: {
        cl::TypeRow t;
        t.name = in.text();
        t.display = in.text();
        t.library = in.text();
        t.looksAliveMs = in.u32();
        t.isAliveMs = in.u32();
        cl::TypeRow existing;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (t.name.empty() || t.library.empty())
            return result(ERROR_INVALID_PARAMETER);
        if (db_->find_type(t.name, existing))
            return result(ERROR_ALREADY_EXISTS);
        return result(db_->add_type(t, error) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kDeleteType: {
        std::string name = in.text();
        cl::TypeRow t;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_type(name, t))
            return result(ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
        for (const cl::ResourceRow &r : db_->resources())
            if (r.type == t.name)
                return result(ERROR_DIR_NOT_EMPTY);
        return result(db_->remove_type(t.name) ? 0 : ERROR_GEN_FAILURE);
    }
    case w::kMoveGroup: {
        std::string name = in.text(), node = in.text();
        cl::GroupRow g;
        cl::NodeRow to;
        if (!in.done())
            return std::nullopt;
        if (!change())
            return result(ERROR_ACCESS_DENIED);
        if (!db_->find_group(name, g))
            return result(ERROR_GROUP_NOT_FOUND);
        if (!node.empty() && !db_->find_node(node, to))
            return result(ERROR_CLUSTER_NODE_NOT_FOUND);
        if (g.state != ClusterGroupOffline && g.state != ClusterGroupFailed)
            return result(ERROR_INVALID_STATE);
        if (node.empty()) {
            // The next up node after the owner, in id order, wrapping.
            std::vector<cl::NodeRow> nodes = db_->nodes();
            to = {};
            for (int pass = 0; pass < 2 && !to.id; ++pass)
                for (const cl::NodeRow &n : nodes)
                    if (n.id != g.owner && (pass == 1 || n.id > g.owner) && cl::node_up(n)) {
                        to = n;
                        break;
                    }
        }
        if (!to.id || !cl::node_up(to))
            return result(ERROR_HOST_NODE_NOT_AVAILABLE);
        g.owner = to.id;
        if (!db_->set_group(g))
            return result(ERROR_GEN_FAILURE);
        out.u32(ERROR_SUCCESS).text(to.name);
        return result(0);
    }
    case w::kControl:
    case w::kTypeControl: {
        std::string object = in.text(), node = in.text();
        uint32_t code = in.u32();
        std::vector<uint8_t> data = in.data();
        uint32_t outSize = in.u32();
        if (!in.done())
            return std::nullopt;
        Writer reply;
        uint32_t rc = type == w::kControl ? control(caller, object, node, code, data, outSize, reply)
                                          : type_control(object, code, outSize, reply);
        if (!reply.bytes().empty())
            out = reply;
        return result(rc);
    }
    default:
        return std::nullopt;
    }
}

} // namespace simclus
