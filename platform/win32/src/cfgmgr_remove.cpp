// The configuration manager's lists of device ids, parents and removal of a
// subtree, and the device information sets' instances opened by instance
// id: answered by simhost's PnP manager over the kernel socket.
#include "cfgmgr_nodes.h"
#include "device_ksock.h"
#include "device_set.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// Builds the configuration manager's id lists, finds parents, removes subtrees and opens single
// devices in a device information set. The size call and the list call share one path: listed_ids
// picks the ids, id_list packs them, and each call gathers them anew. The device set calls first
// check an instance with the PnP manager, store it in the set, and later use the stored id to ask
// for its object name.
const std::string kEnum = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum";

// Compares without case because the registry and the device tree may spell the same id
// differently; an exact match would list such a device twice.
bool listed_nocase(const std::vector<std::string> &ids, const std::string &id)
{
    for (const std::string &listed : ids)
        if (strcasecmp(listed.c_str(), id.c_str()) == 0)
            return true;
    return false;
}

// The ids a list call names: the tree's nodes whose ids begin with the
// enumerator filter; without a filter, then also the instances the registry
// records without a node (unless only present ones are asked for); those of
// a service; or a node's children for any relations flag.
CONFIGRET listed_ids(PCSTR filter, ULONG flags, std::vector<std::string> &ids)
{
    const ULONG relations = CM_GETIDLIST_FILTER_EJECTRELATIONS | CM_GETIDLIST_FILTER_REMOVALRELATIONS |
                            CM_GETIDLIST_FILTER_POWERRELATIONS | CM_GETIDLIST_FILTER_BUSRELATIONS;
    const ULONG known = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_SERVICE | relations |
                        CM_GETIDLIST_FILTER_PRESENT | CM_GETIDLIST_DONOTGENERATE;
    // Unknown flags are refused before anything is queried, so the choices below need to handle
    // only the known ones.
    if (flags & ~known)
        return CR_INVALID_FLAG;
    const std::string wanted = filter ? filter : "";
    ids.clear();
    // The relation flags are tested first and return at once, so the filter is then an instance id
    // and the other flags have no effect.
    if (flags & relations) {
        // What depends on a node, for every kind of relation: its children.
        NodeInfo info;
        if (wanted.empty())
            return CR_INVALID_POINTER;
        if (!node_info(wanted, info))
            return CR_NO_SUCH_DEVNODE;
        ids = info.children;
        return CR_SUCCESS;
    }
    // The filter serves as a prefix only with the enumerator flag. Otherwise the whole tree is
    // asked for, and a service filter is applied later.
    const std::string prefix = (flags & CM_GETIDLIST_FILTER_ENUMERATOR) ? wanted : "";
    std::string lines;
    CONFIGRET r = cm_pnp_call(ks::kPnpList, 0, prefix, &lines);
    if (r != CR_SUCCESS)
        return r;
    size_t at = 0;
    while (at < lines.size()) {
        // The last line may lack its newline, in which case it runs to the end of the text. Empty
        // lines are skipped: they would put a bare NUL into the packed list, where it reads as the
        // end.
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        if (end > at)
            ids.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    if (!(flags & (CM_GETIDLIST_FILTER_PRESENT | CM_GETIDLIST_FILTER_ENUMERATOR))) {
        // The whole list also names what has an Enum key without being a
        // node of the tree: a disabled node, a phantom. An enumerator's list
        // is of its nodes only, those its callers can open and remove.
        std::vector<std::string> recorded;
        for (const std::string &id : registered_instances())
            if (!listed_nocase(ids, id))
                recorded.push_back(id);
        // Recorded ids are gathered apart and added at the end, so the tree's nodes come first and
        // each recorded id is compared with those alone.
        ids.insert(ids.end(), recorded.begin(), recorded.end());
    }
    if (flags & CM_GETIDLIST_FILTER_SERVICE) {
        std::shared_ptr<qv::reg::Registry> reg;
        std::vector<std::string> served;
        // The service name is read from each instance's Enum key, so an id without a Service value
        // is dropped. If the registry cannot be opened, the result is an empty list and still
        // CR_SUCCESS.
        if (qv::reg::Registry::local(reg) == qv::reg::Status::ok)
            for (const std::string &id : ids) {
                std::string service;
                if (reg->get_string(kEnum + "\\" + id, "Service", service) == qv::reg::Status::ok &&
                    strcasecmp(service.c_str(), wanted.c_str()) == 0)
                    served.push_back(id);
            }
        ids = std::move(served);
    }
    return CR_SUCCESS;
}

// The ids of the list as NUL-ended strings and one more NUL.
CONFIGRET id_list(PCSTR filter, ULONG flags, std::string &list)
{
    std::vector<std::string> ids;
    CONFIGRET r = listed_ids(filter, flags, ids);
    if (r != CR_SUCCESS)
        return r;
    list.clear();
    for (const std::string &id : ids) {
        list += id;
        list.push_back('\0');
    }
    // An empty list is therefore a single NUL of size 1. Ids of 3 and 5 characters take 4 + 6 + 1
    // = 11 bytes.
    list.push_back('\0');
    return CR_SUCCESS;
}

} // namespace

DWORD pdo_name(const std::string &instance, std::string &name)
{
    CONFIGRET r = cm_pnp_call(ks::kPnpPdoName, 0, instance, &name);
    if (r == CR_NO_SUCH_DEVNODE)
        return ERROR_NO_SUCH_DEVINST;
    // A successful reply with an empty name counts as an error too, so ERROR_SUCCESS means that
    // the name can be used.
    return r != CR_SUCCESS || name.empty() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

} // namespace qvwin

using namespace qvwin;

extern "C" CONFIGRET CM_Get_Device_ID_List_SizeA(PULONG length, PCSTR filter, ULONG flags)
{
    if (!length)
        return CR_INVALID_POINTER;
    std::string list;
    CONFIGRET r = id_list(filter, flags, list);
    // The length includes every NUL, the final one too, so it can be passed on unchanged as the
    // buffer length for the list call.
    if (r == CR_SUCCESS)
        *length = static_cast<ULONG>(list.size());
    return r;
}

extern "C" CONFIGRET CM_Get_Device_ID_ListA(PCSTR filter, PCHAR buffer, ULONG length, ULONG flags)
{
    if (!buffer || length == 0)
        return CR_INVALID_POINTER;
    std::string list;
    CONFIGRET r = id_list(filter, flags, list);
    if (r != CR_SUCCESS)
        return r;
    // The list may have grown since its size was asked for. Nothing is copied then, and the caller
    // has to ask for the size again.
    if (list.size() > length)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, list.data(), list.size());
    return CR_SUCCESS;
}

extern "C" CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags)
{
    if (!parent)
        return CR_INVALID_POINTER;
    if (flags != 0)
        return CR_INVALID_FLAG;
    std::string id, parentId;
    if (!cm_node_id(devInst, id))
        return CR_INVALID_DEVNODE;
    if (id.empty())
        return CR_NO_SUCH_DEVNODE; // the root has none
    CONFIGRET r = cm_pnp_call(ks::kPnpParent, 0, id, &parentId);
    // A parent that was not located before gets its handle here, so walking upwards needs no
    // locate call of its own.
    if (r == CR_SUCCESS)
        *parent = cm_node_of(parentId);
    return r;
}

extern "C" CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PPNP_VETO_TYPE vetoType, LPWSTR vetoName,
                                                  ULONG nameLength, ULONG flags)
{
    if (flags != 0)
        return CR_INVALID_FLAG;
    // A zero length with a buffer must be refused, because both the first NUL and the nameLength -
    // 1 below need room for one unit.
    if (vetoName && nameLength == 0)
        return CR_INVALID_POINTER;
    std::string id, veto;
    if (!cm_node_id(devInst, id) || id.empty())
        return CR_INVALID_DEVNODE;
    // The veto outputs get neutral values before the request, so they are defined for every result
    // that comes from the manager.
    if (vetoType)
        *vetoType = PNP_VetoTypeUnknown;
    if (vetoName)
        vetoName[0] = 0;
    CONFIGRET r = cm_pnp_call(ks::kPnpQueryRemove, 0, id, &veto);
    if (r != CR_REMOVE_VETOED)
        return r;
    // The veto text is the type number, a tab and the name. atoi stops at the tab, so "6\tABC"
    // gives type 6 and the name ABC.
    size_t tab = veto.find('\t');
    if (vetoType)
        *vetoType = static_cast<PNP_VETO_TYPE>(std::atoi(veto.c_str()));
    if (vetoName && tab != std::string::npos) {
        std::u16string name = qv::reg::to_utf16(std::string_view(veto).substr(tab + 1));
        // One unit is kept for the NUL: with a nameLength of 4, a longer name is cut to 3 units.
        size_t n = name.size() < nameLength - 1 ? name.size() : nameLength - 1;
        std::memcpy(vetoName, name.data(), n * sizeof(WCHAR));
        vetoName[n] = 0;
    }
    return r;
}

extern "C" HDEVINFO SetupDiCreateDeviceInfoList(const GUID *classGuid, HWND)
{
    auto set = std::make_unique<DeviceSet>();
    if (classGuid)
        set->classGuid = *classGuid;
    // Ownership passes to the caller as the raw handle; the unique_ptr no longer frees the set.
    return set.release();
}

extern "C" BOOL SetupDiOpenDeviceInfoW(HDEVINFO handle, LPCWSTR instanceId, HWND, DWORD,
                                       PSP_DEVINFO_DATA data)
{
    DeviceSet *set = set_of(handle);
    if (!set || !instanceId || (data && data->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(!set ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string id = qv::reg::to_utf8(std::u16string_view(reinterpret_cast<const char16_t *>(instanceId)));
    // The set is changed only after the manager confirmed the instance, so a failed open adds no
    // device.
    if (cm_pnp_call(ks::kPnpLocate, 0, id, nullptr) != CR_SUCCESS) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    Device d;
    d.instance = id;
    std::shared_ptr<qv::reg::Registry> reg;
    std::string guid;
    // The class is optional: without a ClassGUID value the device is still added, with the class
    // that Device starts out with.
    if (qv::reg::Registry::local(reg) == qv::reg::Status::ok &&
        reg->get_string(kEnum + "\\" + id, "ClassGUID", guid) == qv::reg::Status::ok)
        parse_guid(guid, d.classGuid);
    set->devices.push_back(std::move(d));
    if (data) {
        data->ClassGuid = set->devices.back().classGuid;
        // DevInst is the device's position in this set counted from 1, so the first device opened
        // in an empty set gets 1.
        data->DevInst = static_cast<DWORD>(set->devices.size());
        data->Reserved = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property,
                                                  PDWORD type, PBYTE buffer, DWORD size, PDWORD required)
{
    // The handle is checked before the element is looked up, and the error below tells a bad set
    // from a bad element.
    Device *device = set_of(handle) ? device_of(handle, data) : nullptr;
    if (!device) {
        SetLastError(!set_of(handle) ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (property != SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string text;
    DWORD error = pdo_name(device->instance, text);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    std::u16string name = qv::reg::to_utf16(text);
    // The size is in bytes and includes the NUL: a name of 10 units takes 22 bytes.
    DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
    // Size and type are reported before the buffer is checked, so a first call without a buffer
    // can learn how much to allocate.
    if (required)
        *required = bytes;
    if (type)
        *type = REG_SZ;
    if (!buffer || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), bytes);
    return TRUE;
}
