// The configuration manager's lists of device ids, parents and removal of a
// subtree, and the device information sets opened by instance id: answered
// by simhost's PnP manager over the kernel socket.
#include "cfgmgr_nodes.h"
#include "device_ksock.h"
#include "devnode_set.h"

#include "qv/ksock.h"
#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// The ids of the list as NUL-ended strings and one more NUL.
CONFIGRET id_list(PCSTR filter, ULONG flags, std::string &list)
{
    if (flags & ~ULONG(CM_GETIDLIST_FILTER_ENUMERATOR))
        return CR_INVALID_FLAG;
    std::string prefix = (flags & CM_GETIDLIST_FILTER_ENUMERATOR) && filter ? filter : "";
    std::string lines;
    CONFIGRET r = cm_pnp_call(ks::kPnpList, 0, prefix, &lines);
    if (r != CR_SUCCESS)
        return r;
    list.clear();
    size_t at = 0;
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        list.append(lines, at, end - at);
        list.push_back('\0');
        at = end + 1;
    }
    list.push_back('\0');
    return CR_SUCCESS;
}

struct DevnodeSet {
    uint32_t marker = kDevnodeSetMarker;
    std::vector<std::string> instances;
};

DevnodeSet *devnode_set_of(HDEVINFO handle)
{
    auto *set = static_cast<DevnodeSet *>(handle);
    return handle && handle != INVALID_DEVINFO_HANDLE_VALUE &&
                   *static_cast<uint32_t *>(handle) == kDevnodeSetMarker
               ? set
               : nullptr;
}

} // namespace

bool destroy_devnode_set(HDEVINFO handle)
{
    DevnodeSet *set = devnode_set_of(handle);
    if (!set)
        return false;
    set->marker = 0;
    delete set;
    return true;
}

} // namespace qvwin

using namespace qvwin;

extern "C" CONFIGRET CM_Get_Device_ID_List_SizeA(PULONG length, PCSTR filter, ULONG flags)
{
    if (!length)
        return CR_INVALID_POINTER;
    std::string list;
    CONFIGRET r = id_list(filter, flags, list);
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
    if (!cm_node_id(devInst, id) || id.empty())
        return CR_INVALID_DEVNODE;
    CONFIGRET r = cm_pnp_call(ks::kPnpParent, 0, id, &parentId);
    if (r == CR_SUCCESS)
        *parent = cm_node_of(parentId);
    return r;
}

extern "C" CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PPNP_VETO_TYPE vetoType, LPWSTR vetoName,
                                                  ULONG nameLength, ULONG flags)
{
    if (flags != 0)
        return CR_INVALID_FLAG;
    if (vetoName && nameLength == 0)
        return CR_INVALID_POINTER;
    std::string id, veto;
    if (!cm_node_id(devInst, id) || id.empty())
        return CR_INVALID_DEVNODE;
    if (vetoType)
        *vetoType = PNP_VetoTypeUnknown;
    if (vetoName)
        vetoName[0] = 0;
    CONFIGRET r = cm_pnp_call(ks::kPnpQueryRemove, 0, id, &veto);
    if (r != CR_REMOVE_VETOED)
        return r;
    size_t tab = veto.find('\t');
    if (vetoType)
        *vetoType = static_cast<PNP_VETO_TYPE>(std::atoi(veto.c_str()));
    if (vetoName && tab != std::string::npos) {
        std::u16string name = qv::reg::to_utf16(std::string_view(veto).substr(tab + 1));
        size_t n = name.size() < nameLength - 1 ? name.size() : nameLength - 1;
        std::memcpy(vetoName, name.data(), n * sizeof(WCHAR));
        vetoName[n] = 0;
    }
    return r;
}

extern "C" HDEVINFO SetupDiCreateDeviceInfoList(const GUID *, HWND)
{
    return new DevnodeSet;
}

extern "C" BOOL SetupDiOpenDeviceInfoW(HDEVINFO handle, LPCWSTR instanceId, HWND, DWORD,
                                       PSP_DEVINFO_DATA data)
{
    DevnodeSet *set = devnode_set_of(handle);
    if (!set || !instanceId || (data && data->cbSize != sizeof(SP_DEVINFO_DATA))) {
        SetLastError(!set ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string id = qv::reg::to_utf8(std::u16string_view(reinterpret_cast<const char16_t *>(instanceId)));
    if (cm_pnp_call(ks::kPnpLocate, 0, id, nullptr) != CR_SUCCESS) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    set->instances.push_back(id);
    if (data) {
        std::memset(&data->ClassGuid, 0, sizeof data->ClassGuid);
        data->DevInst = cm_node_of(id);
        data->Reserved = set->instances.size();
    }
    return TRUE;
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD property,
                                                  PDWORD type, PBYTE buffer, DWORD size, PDWORD required)
{
    DevnodeSet *set = devnode_set_of(handle);
    if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
        data->Reserved > set->instances.size()) {
        SetLastError(!set ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (property != SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::string text;
    CONFIGRET r = cm_pnp_call(ks::kPnpPdoName, 0, set->instances[data->Reserved - 1], &text);
    if (r == CR_NO_SUCH_DEVNODE) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    if (r != CR_SUCCESS || text.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string name = qv::reg::to_utf16(text);
    DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR));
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
