// Device properties and device registry keys, read from what the PnP manager
// learnt about a device (its identifiers, capabilities, bus information) and
// from its instance and class keys.
#include "nt/registry.h"
#include "pnp_private.h"
#include "qv/registry.h"

namespace qv::io
{

namespace
{

// The vector is zero-filled one WCHAR longer than the text, so the copy leaves a terminating NUL
// behind it. "Root" gives (4 + 1) * 2 = 10 bytes.
std::vector<UCHAR> wide_bytes(std::u16string_view s)
{
    std::vector<UCHAR> out((s.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(out.data(), s.data(), s.size() * sizeof(WCHAR));
    return out;
}

// Lays the strings end to end, each with the NUL wide_bytes gave it. {"A", "BC"} takes 4 + 6 + 2 =
// 12 bytes.
std::vector<UCHAR> multi_bytes(const std::vector<std::u16string> &list)
{
    std::vector<UCHAR> out;
    for (auto &s : list) {
        auto b = wide_bytes(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Two zero bytes make one more WCHAR NUL, the empty string that ends the list. A reader
    // walking the list would run off its end without it.
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Copies the object's raw bytes, so T must be trivially copyable. Its size becomes the length the
// caller is told.
template <typename T> std::vector<UCHAR> value_bytes(const T &v)
{
    std::vector<UCHAR> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// The property's bytes; false when the device has no such property.
bool property(DeviceNode *n, DEVICE_REGISTRY_PROPERTY p, std::vector<UCHAR> &out)
{
    // An empty field counts as a missing property: out stays untouched and the result is false,
    // rather than a lone terminator.
    auto text = [&](const std::u16string &s) {
        if (s.empty())
            return false;
        out = wide_bytes(s);
        return true;
    };
    switch (p) {
    case DevicePropertyDeviceDescription:
        return text(n->Description);
    case DevicePropertyHardwareID:
        if (n->HardwareIds.empty())
            return false;
        out = multi_bytes(n->HardwareIds);
        return true;
    case DevicePropertyCompatibleIDs:
        if (n->CompatibleIds.empty())
            return false;
        out = multi_bytes(n->CompatibleIds);
        return true;
    case DevicePropertyBootConfiguration:
    case DevicePropertyBootConfigurationTranslated:
        return false; // simulated devices have no hardware resources
    case DevicePropertyClassName:
        return text(n->ClassName);
    case DevicePropertyClassGuid:
        return text(n->ClassGuid);
    case DevicePropertyDriverKeyName:
        return text(n->DriverKey);
    case DevicePropertyManufacturer:
        return text(n->Manufacturer);
    case DevicePropertyFriendlyName:
        return text(n->FriendlyName);
    case DevicePropertyLocationInformation:
        return text(n->Location);
    case DevicePropertyPhysicalDeviceObjectName:
        return text(device_name(n->Pdo));
    case DevicePropertyBusTypeGuid:
        if (!n->HasBusInformation)
            return false;
        out = value_bytes(n->BusInformation.BusTypeGuid);
        return true;
    case DevicePropertyLegacyBusType:
        if (!n->HasBusInformation)
            return false;
        // The cast fixes the reported size at that of a ULONG, whatever type the field has.
        out = value_bytes(static_cast<ULONG>(n->BusInformation.LegacyBusType));
        return true;
    case DevicePropertyBusNumber:
        if (!n->HasBusInformation)
            return false;
        out = value_bytes(n->BusInformation.BusNumber);
        return true;
    case DevicePropertyEnumeratorName: {
        // The enumerator is the part before the first backslash: "Root\LEGACY_QVTEST\0000" gives
        // "Root". With no backslash, find returns npos and substr keeps the whole id.
        size_t slash = n->InstanceId.find(u'\\');
        return text(n->InstanceId.substr(0, slash));
    }
    case DevicePropertyAddress:
        // All ones means the device has no address, so 0 is still reported as a real one. UINumber
        // below follows the same rule.
        if (n->Caps.Address == 0xFFFFFFFF)
            return false;
        out = value_bytes(n->Caps.Address);
        return true;
    case DevicePropertyUINumber:
        if (n->Caps.UINumber == 0xFFFFFFFF)
            return false;
        out = value_bytes(n->Caps.UINumber);
        return true;
    case DevicePropertyInstallState: {
        // Any one of the three is enough. A device with none of them still has this property, with
        // the failed state as its value.
        bool installed = !n->Service.empty() || n->Caps.RawDeviceOK || n->NullDriver;
        ULONG state = installed ? InstallStateInstalled : InstallStateFailedInstall;
        out = value_bytes(state);
        return true;
    }
    case DevicePropertyRemovalPolicy: {
        // The first match wins, so a device with both Removable and SurpriseRemovalOK set reports
        // surprise removal.
        ULONG policy = n->Caps.Removable           ? RemovalPolicyExpectSurpriseRemoval
                       : n->Caps.SurpriseRemovalOK ? RemovalPolicyExpectOrderlyRemoval
                                                   : RemovalPolicyExpectNoRemoval;
        out = value_bytes(policy);
        return true;
    }
    }
    return false;
}

} // namespace

} // namespace qv::io

using namespace qv::io;

// Callers can ask for the size first: a successful property yields at least one WCHAR or value, so
// BufferLength 0 returns STATUS_BUFFER_TOO_SMALL with the needed size in ResultLength.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    if (DeviceObject == NULL || ResultLength == NULL)
        return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    // The unsigned cast makes a negative value large, so this one test rejects both ends of the
    // range.
    if (static_cast<ULONG>(DeviceProperty) >= 20)
        return STATUS_INVALID_PARAMETER_2;
    std::vector<UCHAR> bytes;
    {
        // The lock covers only the lookup and the copy into bytes. The caller's buffer is written
        // after it is released.
        std::lock_guard<std::mutex> guard(TreeLock);
        DeviceNode *n = node_of(DeviceObject);
        if (n == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (!property(n, DeviceProperty, bytes))
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *ResultLength = static_cast<ULONG>(bytes.size());
    // ResultLength is already set here, and nothing is written to a buffer that is too short, not
    // even a part.
    if (BufferLength < bytes.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (PropertyBuffer == NULL)
        return STATUS_INVALID_PARAMETER;
    std::memcpy(PropertyBuffer, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

// Works out the path from the node, makes sure the key exists, then opens it with the caller's
// access. The output handle is NULL after any failure before the open.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey)
{
    if (DeviceObject == NULL || DevInstRegKey == NULL)
        return STATUS_INVALID_PARAMETER;
    *DevInstRegKey = NULL;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(TreeLock);
        DeviceNode *n = node_of(DeviceObject);
        if (n == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        // The type is compared for equality, so a value with further flag bits set ends in
        // STATUS_INVALID_PARAMETER.
        if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
            path = enum_key_path(n->InstanceId) + "\\Device Parameters";
        } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
            if (n->DriverKey.empty())
                return STATUS_OBJECT_NAME_NOT_FOUND;
            path = std::string(kCurrentControlSet) + "\\Control\\Class\\" + to_utf8(n->DriverKey);
        } else {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Creating the path first lets the open succeed for a device whose key was not there yet. Each
    // failure here is reported as a missing name.
    auto registry = machine_registry();
    if (registry == nullptr || registry->create_key_path(path) != qv::reg::Status::ok)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // name only borrows this string's buffer, so wide has to live until ZwOpenKey returns.
    std::u16string wide = to_u16(path);
    UNICODE_STRING name;
    name.Buffer = wide.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(DevInstRegKey, DesiredAccess, &attributes);
}
