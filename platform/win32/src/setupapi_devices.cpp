// Devices of information sets: creation, registration, properties, install
// parameters and the installer's functions.
#include "cfgmgr_nodes.h"
#include "device_install.h"
#include "device_set.h"

#include "qv/ksock.h"
#include "qv/registry.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"
#include "qvwin/handleapi.h"
#include "qvwin/winreg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

namespace qvwin
{

// Carries a device from creation in a set, through registration in the registry, to property
// access, install, state change and removal. Until a device is registered its properties collect
// in the Device's pending list; registering writes them to its Enum key, and later changes go
// straight to the registry. Installer functions pass through SetupDiCallClassInstaller, which
// checks rights and registration before it picks the operation. Parameters for a state change must
// be stored on the device beforehand, and a needed restart is reported back through its install
// flags. The GUID and handle helpers at the top also serve the enumeration calls.
std::string guid_text(const GUID &g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// Reads the braced form that guid_text writes. Eleven fields must convert, three numbers and eight
// bytes; otherwise g is left untouched.
bool parse_guid(const std::string &text, GUID &g)
{
    unsigned a, b, c, d[8];
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1], &d[2],
                    &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
        return false;
    g.Data1 = a;
    g.Data2 = static_cast<uint16_t>(b);
    g.Data3 = static_cast<uint16_t>(c);
    for (int i = 0; i < 8; i++)
        g.Data4[i] = static_cast<uint8_t>(d[i]);
    return true;
}

// Rules out null and the invalid handle value before reading the marker, since neither points to a
// DeviceSet. Sets no error, so each caller picks its own.
DeviceSet *set_of(HDEVINFO handle)
{
    auto *set = static_cast<DeviceSet *>(handle);
    return handle && handle != INVALID_DEVINFO_HANDLE_VALUE && set->marker == 0x53444956 ? set : nullptr;
}

// Turns the one-based DevInst back into an element: with two devices, 1 and 2 are accepted while 0
// and 3 are refused. Sets the last error on failure, so callers can simply return. The pointer
// refers into the set and must not be kept beyond it.
Device *device_of(HDEVINFO handle, PSP_DEVINFO_DATA data)
{
    DeviceSet *set = set_of(handle);
    if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 ||
        data->DevInst > set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->DevInst - 1];
}

namespace
{

namespace reg = qv::reg;

const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// The Enum value of a property and its type.
struct Property {
    // The SPDRP code callers pass, which property() searches for.
    DWORD code;
    // Name of the registry value below the device's Enum key.
    const char *value;
    // Decides how read_property and write_property convert the bytes, and is the type reported to
    // the caller.
    DWORD type;
    // False makes SetupDiSetDeviceRegistryPropertyA refuse the property, though it can still be
    // read.
    bool settable;
};
// A property kept as a plain Enum value needs only a row here. Codes whose value is derived are
// handled in SetupDiGetDeviceRegistryPropertyA, which answers SPDRP_CLASS from the class key
// although it has a row.
const Property kProperties[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc", REG_SZ, true},
    {SPDRP_HARDWAREID, "HardwareID", REG_MULTI_SZ, true},
    {SPDRP_COMPATIBLEIDS, "CompatibleIDs", REG_MULTI_SZ, true},
    {SPDRP_SERVICE, "Service", REG_SZ, true},
    {SPDRP_CLASS, "Class", REG_SZ, false},
    {SPDRP_CLASSGUID, "ClassGUID", REG_SZ, true},
    {SPDRP_DRIVER, "Driver", REG_SZ, false},
    {SPDRP_CONFIGFLAGS, "ConfigFlags", REG_DWORD, true},
    {SPDRP_MFG, "Mfg", REG_SZ, true},
    {SPDRP_FRIENDLYNAME, "FriendlyName", REG_SZ, true},
    {SPDRP_LOCATION_INFORMATION, "LocationInformation", REG_SZ, true},
    {SPDRP_UPPERFILTERS, "UpperFilters", REG_MULTI_SZ, true},
    {SPDRP_LOWERFILTERS, "LowerFilters", REG_MULTI_SZ, true},
};

// Returns null for a code without a row, which callers report as an invalid property.
const Property *property(DWORD code)
{
    for (const Property &p : kProperties)
        if (p.code == code)
            return &p;
    return nullptr;
}

// Type and size are written before the buffer is checked, so a caller can ask with a null buffer,
// allocate, and call again. For "ROOT\X\0000" the required size is 12: eleven characters and the
// terminator. A buffer of 11 bytes fails without being written to.
BOOL give(const std::vector<uint8_t> &bytes, DWORD type, PDWORD typeOut, PBYTE buffer, DWORD size,
          PDWORD requiredSize)
{
    if (typeOut)
        *typeOut = type;
    if (requiredSize)
        *requiredSize = static_cast<DWORD>(bytes.size());
    if (!buffer || size < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A property's value as the A functions give it: strings in UTF-8, lists
// each terminated with one more terminator.
bool read_property(reg::Registry &r, const std::string &key, const Property &p, std::vector<uint8_t> &out)
{
    out.clear();
    if (p.type == REG_MULTI_SZ) {
        std::vector<std::string> list;
        // An empty list is treated like a missing value.
        if (r.get_multi_string(key, p.value, list) != reg::Status::ok || list.empty())
            return false;
        // The range runs one past each string's length to take its terminator along. "A" and "BC"
        // become A, 0, B, C, 0 and then the closing 0, six bytes in all.
        for (const std::string &s : list)
            out.insert(out.end(), s.c_str(), s.c_str() + s.size() + 1);
        out.push_back(0);
        return true;
    }
    if (p.type == REG_DWORD) {
        uint32_t n = 0;
        if (r.get_dword(key, p.value, n) != reg::Status::ok)
            return false;
        out.resize(4);
        std::memcpy(out.data(), &n, 4);
        return true;
    }
    std::string text;
    if (r.get_string(key, p.value, text) != reg::Status::ok)
        return false;
    out.assign(text.c_str(), text.c_str() + text.size() + 1);
    return true;
}

reg::Status write_property(reg::Registry &r, const std::string &key, const Property &p, const BYTE *data,
                           DWORD size)
{
    if (!data || size == 0)
        return r.delete_value(key, p.value) == reg::Status::not_found ? reg::Status::ok : reg::Status::ok;
    if (p.type == REG_DWORD) {
        // Starting from zero pads data shorter than four bytes; anything beyond four is ignored.
        uint32_t n = 0;
        std::memcpy(&n, data, std::min<DWORD>(size, 4));
        return r.set_dword(key, p.value, n);
    }
    const char *text = reinterpret_cast<const char *>(data);
    if (p.type == REG_MULTI_SZ) {
        std::vector<std::string> list;
        // Stops at an empty string or at the end of the data, whichever comes first. For A, 0, B,
        // 0, 0 with size 5, at moves from 0 to 2 to 4, where the zero ends the list with "A" and
        // "B" taken. The size test comes first so that text[at] is not read past the end.
        for (size_t at = 0; at < size && text[at];) {
            size_t n = strnlen(text + at, size - at);
            list.emplace_back(text + at, n);
            at += n + 1;
        }
        return r.set_multi_string(key, p.value, list);
    }
    // Takes the text up to its first terminator, or the full size when there is none, so the data
    // need not be terminated.
    return r.set_string(key, p.value, std::string(text, strnlen(text, size)));
}

// Requires an effective user ID of 0. Sets the last error itself, so callers only return FALSE.
bool administrator()
{
    if (::geteuid() == 0)
        return true;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Writes a created device's Enum key and brings up its node.
bool register_device(Device &d)
{
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) != reg::Status::ok) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::string key = kCcs + "\\Enum\\" + d.instance;
    reg::Key existing;
    // A key that can be opened means the instance is already registered, and its values must not
    // be overwritten.
    if (r->open_key(key, existing) == reg::Status::ok) {
        SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
        return false;
    }
    bool ok = r->create_key_path(key) == reg::Status::ok &&
              r->set_string(key, "ClassGUID", guid_text(d.classGuid)) == reg::Status::ok;
    // Replayed in the order they were set, so the last of several values for one property wins. A
    // pending ClassGUID likewise replaces the one just written. After a first failure, ok stops
    // further writes.
    for (const auto &[code, value] : d.pending)
        if (const Property *p = property(code))
            ok = ok && write_property(*r, key, *p, value.second.data(),
                                      static_cast<DWORD>(value.second.size())) == reg::Status::ok;
    // The key must be flushed before the root is enumerated below, and only then does the device
    // count as registered.
    if (!ok || r->flush() != reg::Status::ok) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    d.pending.clear();
    d.registered = true;
    // A root device appears once the root is enumerated again.
    if (strncasecmp(d.instance.c_str(), "ROOT\\", 5) == 0)
        cm_pnp_call(qv::ksock::kPnpReenumerate, qv::ksock::kPnpSynchronous, "", nullptr);
    return true;
}

bool property_change(Device &d)
{
    // The change must have been stored first through SetupDiSetClassInstallParamsA.
    if (!d.hasPropChange) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string text;
    // Anything but a disable maps to a start; DICS_STOP is turned away just below, before the
    // kernel is called.
    uint32_t op = d.propChange.StateChange == DICS_DISABLE ? qv::ksock::kPnpDisable : qv::ksock::kPnpStart;
    if (d.propChange.StateChange == DICS_STOP) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    CONFIGRET r = cm_pnp_call(op, 0, d.instance, &text);
    if (r == CR_SUCCESS)
        return true;
    if (r == CR_ACCESS_DENIED) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (r == CR_NO_SUCH_DEVNODE) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    // A refused disable is recognised by this status in the reply text and reported as such,
    // instead of falling through to the restart case.
    if (op == qv::ksock::kPnpDisable && text.find("ntstatus=3221225488") != std::string::npos) {
        SetLastError(ERROR_NOT_DISABLEABLE);
        return false;
    }
    // A device that holds on: the change comes with the restart.
    d.installParams.Flags |= DI_NEEDREBOOT;
    return true;
}

bool install(HDEVINFO set, PSP_DEVINFO_DATA data, Device &d)
{
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) != reg::Status::ok) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Reads the IDs afresh and asks the store again, so a list made by SetupDiBuildDriverInfoList
    // is neither needed nor used here.
    std::vector<std::string> ids, compatible;
    r->get_multi_string(kCcs + "\\Enum\\" + d.instance, "HardwareID", ids);
    r->get_multi_string(kCcs + "\\Enum\\" + d.instance, "CompatibleIDs", compatible);
    ids.insert(ids.end(), compatible.begin(), compatible.end());
    std::vector<Driver> drivers = store_drivers(ids);
    if (drivers.empty()) {
        SetLastError(ERROR_NO_COMPAT_DRIVERS);
        return false;
    }
    bool reboot = false;
    DWORD error = ERROR_SUCCESS;
    // The first match is installed, which makes the order of store_drivers, fed with hardware IDs
    // first, decide the driver.
    if (!install_device(set, data, d.instance, drivers.front(), d.installParams.Flags, reboot, error)) {
        SetLastError(error);
        return false;
    }
    // Success can still need a restart; the caller learns of it from
    // SetupDiGetDeviceInstallParamsA.
    if (reboot)
        d.installParams.Flags |= DI_NEEDREBOOT;
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" BOOL SetupDiCreateDeviceInfoA(HDEVINFO handle, PCSTR name, const GUID *classGuid,
                                         PCSTR description, void *, DWORD flags, PSP_DEVINFO_DATA data)
{
    DeviceSet *set = set_of(handle);
    if (!set || !name || !*name || !classGuid) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string instance = name;
    // With this flag the name is only the middle part of the path: "Foo" becomes "ROOT\FOO\0000",
    // or "ROOT\FOO\0001" if that is taken. A backslash would add a level, so it is refused.
    // Without the flag the name is the whole instance path.
    if (flags & DICD_GENERATE_ID) {
        if (instance.find('\\') != std::string::npos) {
            SetLastError(ERROR_INVALID_DEVINST_NAME);
            return FALSE;
        }
        std::string upper = instance;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (int n = 0; n < 10000; ++n) {
            char number[8];
            std::snprintf(number, sizeof number, "%04d", n);
            std::string id = "ROOT\\" + upper + "\\" + number;
            // Both places must be checked: devices created in this set but not yet registered have
            // no Enum key to find.
            bool taken = registered_instance(id);
            for (const Device &d : set->devices)
                taken = taken || strcasecmp(d.instance.c_str(), id.c_str()) == 0;
            if (!taken) {
                instance = id;
                break;
            }
        }
    } else if (registered_instance(instance)) {
        SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
        return FALSE;
    }
    Device d;
    d.instance = instance;
    d.classGuid = *classGuid;
    // Sends later property writes to pending until DIF_REGISTERDEVICE has run.
    d.registered = false;
    if (description) {
        std::string text = description;
        // The bytes include the terminator, the same form a caller's own property data would have.
        d.pending.push_back(
            {SPDRP_DEVICEDESC, {REG_SZ, std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1)}});
    }
    set->devices.push_back(std::move(d));
    if (data) {
        if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        data->ClassGuid = *classGuid;
        // The new device is last, so the count after the insertion is its one-based DevInst.
        data->DevInst = static_cast<DWORD>(set->devices.size());
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, PSTR buffer, DWORD size,
                                            PDWORD requiredSize)
{
    Device *d = device_of(set, data);
    if (!d)
        return FALSE;
    std::vector<uint8_t> bytes(d->instance.c_str(), d->instance.c_str() + d->instance.size() + 1);
    return give(bytes, REG_SZ, nullptr, reinterpret_cast<PBYTE>(buffer), size, requiredSize);
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD code,
                                                  PDWORD type, PBYTE buffer, DWORD size, PDWORD requiredSize)
{
    Device *d = device_of(set, data);
    if (!d)
        return FALSE;
    std::shared_ptr<reg::Registry> r;
    std::vector<uint8_t> bytes;
    reg::Registry::local(r);
    const std::string key = kCcs + "\\Enum\\" + d->instance;
    if (code == SPDRP_ENUMERATOR_NAME) {
        // The part before the first backslash: "ROOT\FOO\0000" gives "ROOT". It needs no registry
        // access.
        std::string e = d->instance.substr(0, d->instance.find('\\'));
        bytes.assign(e.c_str(), e.c_str() + e.size() + 1);
        return give(bytes, REG_SZ, type, buffer, size, requiredSize);
    }
    if (code == SPDRP_INSTALL_STATE) {
        std::string service;
        // Only the presence of the Driver value matters; its text is not used. A registry that
        // could not be opened also counts as not installed.
        uint32_t state = r && r->get_string(key, "Driver", service) == reg::Status::ok
                             ? CM_INSTALL_STATE_INSTALLED
                             : CM_INSTALL_STATE_FAILED_INSTALL;
        bytes.resize(4);
        std::memcpy(bytes.data(), &state, 4);
        return give(bytes, REG_DWORD, type, buffer, size, requiredSize);
    }
    if (code == SPDRP_PHYSICAL_DEVICE_OBJECT_NAME) {
        std::string name;
        if (DWORD error = pdo_name(d->instance, name); error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        bytes.assign(name.c_str(), name.c_str() + name.size() + 1);
        return give(bytes, REG_SZ, type, buffer, size, requiredSize);
    }
    const Property *p = property(code);
    if (!p) {
        SetLastError(ERROR_INVALID_REG_PROPERTY);
        return FALSE;
    }
    // The class name is looked up through the device's ClassGUID in the class key, so this must
    // come before the general read of the Enum value.
    if (code == SPDRP_CLASS) {
        std::string guid, name;
        if (!r || r->get_string(key, "ClassGUID", guid) != reg::Status::ok ||
            r->get_string(kCcs + "\\Control\\Class\\" + guid, "Class", name) != reg::Status::ok) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        bytes.assign(name.c_str(), name.c_str() + name.size() + 1);
        return give(bytes, REG_SZ, type, buffer, size, requiredSize);
    }
    // A known property that the device does not have ends here, unlike an unknown code, which
    // fails above.
    if (!r || !read_property(*r, key, *p, bytes)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return give(bytes, p->type, type, buffer, size, requiredSize);
}

extern "C" BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD code,
                                                  const BYTE *buffer, DWORD size)
{
    Device *d = device_of(set, data);
    if (!d)
        return FALSE;
    const Property *p = property(code);
    if (!p || !p->settable) {
        SetLastError(ERROR_INVALID_REG_PROPERTY);
        return FALSE;
    }
    if (!administrator())
        return FALSE;
    if (!d->registered) {
        // A null buffer is stored as empty bytes, which write_property later takes as a request to
        // delete the value.
        d->pending.push_back({code, {p->type, std::vector<uint8_t>(buffer, buffer + (buffer ? size : 0))}});
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    std::shared_ptr<reg::Registry> r;
    // Success is reported only once the value is written and flushed.
    if (reg::Registry::local(r) != reg::Status::ok ||
        write_property(*r, kCcs + "\\Enum\\" + d->instance, *p, buffer, size) != reg::Status::ok ||
        r->flush() != reg::Status::ok) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA data,
                                               PSP_DEVINSTALL_PARAMS_A params)
{
    // Null data is allowed and yields empty parameters, while data that names no device is an
    // error.
    Device *d = data ? device_of(set, data) : nullptr;
    if ((data && !d) || !params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SP_DEVINSTALL_PARAMS_A out = d ? d->installParams : SP_DEVINSTALL_PARAMS_A{};
    out.cbSize = sizeof out;
    *params = out;
    return TRUE;
}

extern "C" BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA data,
                                               PSP_DEVINSTALL_PARAMS_A params)
{
    Device *d = device_of(set, data);
    if (!d || !params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Replaces the whole structure, including a DI_NEEDREBOOT set by an earlier operation, so
    // callers should fetch the parameters, change them and store them back.
    d->installParams = *params;
    return TRUE;
}

extern "C" BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA data,
                                              PSP_CLASSINSTALL_HEADER params, DWORD size)
{
    Device *d = device_of(set, data);
    // cbSize covers only the header, while size covers the full structure that begins with it.
    if (!d || !params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The function code tells which structure follows the header, and size must cover it before it
    // is copied.
    if (params->InstallFunction == DIF_PROPERTYCHANGE && size >= sizeof(SP_PROPCHANGE_PARAMS)) {
        std::memcpy(&d->propChange, params, sizeof d->propChange);
        d->hasPropChange = true;
    } else if (params->InstallFunction == DIF_REMOVE && size >= sizeof(SP_REMOVEDEVICE_PARAMS)) {
        std::memcpy(&d->removeParams, params, sizeof d->removeParams);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data)
{
    Device *d = device_of(set, data);
    if (!d)
        return FALSE;
    if (!administrator())
        return FALSE;
    // Must precede the registration check below, because this call is what makes a device
    // registered.
    if (function == DIF_REGISTERDEVICE)
        return register_device(*d);
    if (!d->registered) {
        SetLastError(ERROR_DEVINFO_NOT_REGISTERED);
        return FALSE;
    }
    switch (function) {
    case DIF_REMOVE: {
        bool reboot = false;
        DWORD error = ERROR_SUCCESS;
        if (!remove_device(d->instance, reboot, error)) {
            SetLastError(error);
            return FALSE;
        }
        if (reboot)
            d->installParams.Flags |= DI_NEEDREBOOT;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    case DIF_PROPERTYCHANGE:
        return property_change(*d);
    case DIF_INSTALLDEVICE:
        return install(set, data, *d);
    default:
        // Tells the caller that no handling was done here and the default action is left to it.
        SetLastError(ERROR_DI_DO_DEFAULT);
        return FALSE;
    }
}

extern "C" BOOL SetupDiRemoveDevice(HDEVINFO set, PSP_DEVINFO_DATA data)
{
    // Shares the rights and registration checks of the installer path.
    return SetupDiCallClassInstaller(DIF_REMOVE, set, data);
}

extern "C" void *SetupDiOpenClassRegKeyExA(const GUID *classGuid, DWORD samDesired, DWORD flags,
                                           PCSTR machine, PVOID)
{
    // Only the local machine's installer classes can be opened.
    if (machine || !(flags & DIOCR_INSTALLER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = "SYSTEM\\CurrentControlSet\\Control\\Class";
    // Without a GUID the key that holds the classes is opened instead.
    if (classGuid)
        path += "\\" + guid_text(*classGuid);
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (r != ERROR_SUCCESS) {
        // RegOpenKeyExA returns its error instead of setting it, so it is passed on here. Failure
        // is INVALID_HANDLE_VALUE, not null.
        SetLastError(static_cast<DWORD>(r));
        return INVALID_HANDLE_VALUE;
    }
    // The caller owns the key and closes it with RegCloseKey.
    return key;
}
