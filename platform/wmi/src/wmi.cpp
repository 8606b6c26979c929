// The WMI namespaces and classes of the simulated machine.
#include "qvwmi/wbemcli.h"

#include "qv/machine.h"
#include "qvcom/objbase.h"
#include "qvwin/winreg.h"
#include "wbem_object.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using qvwmi::fold;
using qvwmi::ObjectPtr;
using qvwmi::Value;

// Answers WQL queries about the simulated machine with objects built when the query runs. A caller
// connects to a namespace, directly or through a locator, and runs a query on that connection: the
// text is parsed, the class is looked up in the namespace's table, its provider is called and the
// instances are filtered by the WHERE equalities. QvWbemNext then walks the kept list and hands
// out copies, whose properties the getters read. Names and compared values pass through fold, so
// table and property keys must be written in lower case. The caller gives back what it received
// through the matching release function.
std::string qvwmi::fold(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct QvWbemServices {
    // QvWbemConnectServer stores a name here only after finding it in namespaces().
    // QvWbemExecQuery relies on that: it looks the name up with at(), which throws for an unknown
    // key.
    std::string nameSpace; // folded
    // The proxy blanket set on the connection.
    uint32_t authnService = QV_RPC_C_AUTHN_DEFAULT, authzService = QV_RPC_C_AUTHZ_DEFAULT;
    uint32_t authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT, impLevel = RPC_C_IMP_LEVEL_DEFAULT;
};

// Carries no state. A connection made through a locator keeps no link to it, so the locator can be
// released while the connection is still in use.
struct QvWbemLocator {
};

struct QvWbemEnum {
    // The matches of one query, fixed when it ran; later changes to the registry or the disks do
    // not show in them.
    std::vector<ObjectPtr> objects;
    // Index of the object QvWbemNext hands out next; it stops at objects.size(), so calls past the
    // end keep reporting the end.
    size_t next = 0;
};

namespace
{

// The instances of a class, read from the machine when the query runs.
using Provider = std::function<std::vector<ObjectPtr>()>;

// The sessions of the machine's iSCSI initiator: a simulated machine has
// none (its storage is reached through the fabric's ports).
std::vector<ObjectPtr> iscsi_sessions()
{
    return {};
}

// A string value of HKEY_LOCAL_MACHINE, or `fallback`.
std::string machine_string(const char *key, const char *name, const char *fallback)
{
    HKEY h = nullptr;
    std::string value = fallback;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return value;
    char text[256];
    // One byte is held back for a terminator, since a registry string may be stored without one. A
    // value longer than 255 bytes does not fit, so the read fails and the fallback is returned.
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // `size` is now the number of bytes read, so the terminator goes right behind them. If the
        // stored text brought its own, that one ends the string first.
        text[std::min<size_t>(size, sizeof text - 1)] = '\0';
        value = text;
    }
    RegCloseKey(h);
    return value;
}

// Continues a 64-bit FNV-1a hash from `hash`: each byte is XORed in before the multiplication,
// which wraps modulo 2^64. The start is a parameter so that one text can give two hashes. Any
// change to these steps changes the UUID the machine reports.
uint64_t fnv1a(const std::string &s, uint64_t hash)
{
    for (unsigned char c : s)
        hash = (hash ^ c) * 0x100000001B3ull;
    return hash;
}

// The machine's hardware identity: a UUID that stays the same for the
// machine's directory and name (as a board's does for its life), the maker
// the machine's firmware names (HARDWARE\DESCRIPTION\System\BIOS
// SystemManufacturer, by default the simulator's own) and its model.
std::vector<ObjectPtr> computer_system_product()
{
    const char *bios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
    std::string name = machine_string("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                                      "ComputerName", "");
    // The directory as every process of the machine names it, however
    // QV_MACHINE spells it.
    std::error_code ec;
    std::string dir = std::filesystem::weakly_canonical(qv::machine_dir(), ec).string();
    // If the path cannot be resolved, it is used as given. The '|' marks where the directory ends,
    // so "ab" with name "c" and "a" with name "bc" remain different identities.
    std::string identity = (ec ? qv::machine_dir() : dir) + "|" + name;
    // The second hash starts from a value derived from the first, so `high` must be initialised
    // before `low`.
    uint64_t high = fnv1a(identity, 0xCBF29CE484222325ull),
             low = fnv1a(identity, high ^ 0x9E3779B97F4A7C15ull);
    char uuid[40];
    // Lays the two hashes out as 8-4-4-4-12 hex digits. The third group keeps 12 bits of `high`
    // under a fixed leading 4, the UUID version; the fourth keeps 14 bits of `low` under the
    // variant bits, so it starts with 8, 9, A or B. For example, low bits 0xFFFF in that place
    // become 0xBFFF.
    std::snprintf(uuid, sizeof uuid, "%08X-%04X-%04X-%04X-%012llX", unsigned(high >> 32),
                  unsigned((high >> 16) & 0xFFFF), unsigned(0x4000 | (high & 0x0FFF)),
                  unsigned(0x8000 | ((low >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    auto o = std::make_shared<QvWbemObject>();
    o->properties["uuid"] = std::string(uuid);
    o->properties["vendor"] = machine_string(bios, "SystemManufacturer", "QV Simulated Systems");
    o->properties["name"] = machine_string(bios, "SystemProductName", "QV Simulated Machine");
    o->properties["identifyingnumber"] = name;
    return {o};
}

// The host's Fibre Channel adapters: one instance per adapter instance the
// port driver recorded (Enum\Root\SCSIADAPTER\NNNN), its model from the
// instance's description ("<model> Fibre Channel Adapter"), its maker and
// firmware from the instance's "Device Parameters" values Manufacturer and
// FirmwareVersion (by default the simulator's own and "1.00").
std::vector<ObjectPtr> fc_adapters()
{
    const std::string adapters = "SYSTEM\\CurrentControlSet\\Enum\\Root\\SCSIADAPTER";
    std::vector<ObjectPtr> out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, adapters.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return out;
    char name[256];
    for (DWORD i = 0;; i++) {
        // RegEnumKeyExA overwrites the length with that of the name it returned, so it must be set
        // to the full buffer size again for each key.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::string instance = adapters + "\\" + name;
        std::string parameters = instance + "\\Device Parameters";
        std::string model = machine_string(instance.c_str(), "DeviceDesc", "");
        const std::string suffix = " Fibre Channel Adapter";
        // Only a description longer than the suffix is cut: "AB1 Fibre Channel Adapter" has 25
        // characters, the suffix 22, which leaves "AB1". A description without the suffix is used
        // whole, and a missing one gives an empty model.
        if (model.size() > suffix.size() &&
            model.compare(model.size() - suffix.size(), suffix.size(), suffix) == 0)
            model.resize(model.size() - suffix.size());
        auto o = std::make_shared<QvWbemObject>();
        o->properties["instancename"] = std::string(name);
        o->properties["manufacturer"] =
            machine_string(parameters.c_str(), "Manufacturer", "QV Simulated Systems");
        o->properties["firmwareversion"] = machine_string(parameters.c_str(), "FirmwareVersion", "1.00");
        o->properties["modeldescription"] = model;
        o->properties["model"] = model;
        out.push_back(o);
    }
    RegCloseKey(h);
    return out;
}

// Maps folded namespace to folded class to provider. A new class needs only an entry here, with
// lower-case keys, or the folded lookups will not find it. The table is built on the first call
// and never destroyed, so the returned reference stays valid until the process ends.
const std::map<std::string, std::map<std::string, Provider>> &namespaces()
{
    static const auto *n = new std::map<std::string, std::map<std::string, Provider>>{
        {"root\\wmi",
         {{"msiscsiinitiator_sessionclass", iscsi_sessions}, {"msfc_fcadapterhbaattributes", fc_adapters}}},
        {"root\\cimv2",
         {{"win32_computersystemproduct", computer_system_product},
          {"win32_volume", qvwmi::win32_volumes},
          {"win32_diskpartition", qvwmi::win32_disk_partitions}}},
    };
    return *n;
}

// A query: its class and the equalities of its WHERE clause.
struct Query {
    // The class as written in the query; QvWbemExecQuery folds it for the lookup.
    std::string cls;
    std::vector<std::pair<std::string, std::string>> where; // folded property, value
};

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Reads the query's words: "SELECT * FROM cls" or "SELECT a, b FROM cls",
// then optionally "WHERE p = 'v'" with more equalities joined by AND. A value
// is quoted with ' or ", a backslash escaping the next backslash or quote.
// False for anything else.
bool parse_query(const std::string &text, Query &query)
{
    // The read position shared by the lambdas and the loops below; each of them leaves it just
    // behind what it consumed.
    size_t at = 0;
    auto skip = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    };
    // The next word of name characters (or one other character).
    auto word = [&]() -> std::string {
        skip();
        size_t from = at;
        while (at < text.size() && is_name_char(text[at]))
            ++at;
        // A character that belongs to no name, such as '*', ',' or '=', is returned alone. The
        // result is therefore empty only at the end of the text, and callers check the first
        // character to tell a name from a symbol.
        if (at == from && at < text.size())
            ++at;
        return text.substr(from, at - from);
    };
    if (fold(word()) != "select")
        return false;
    std::string w;
    // Passes over the column list without keeping it, so the objects returned carry their full set
    // of properties whichever columns were named. An empty word means the text ended before FROM.
    while (!(w = word()).empty() && fold(w) != "from") {
    }
    if (w.empty() || (query.cls = word()).empty() || !is_name_char(query.cls[0]))
        return false;
    skip();
    if (at == text.size())
        return true;
    if (fold(word()) != "where")
        return false;
    for (;;) {
        std::string name = word();
        if (name.empty() || !is_name_char(name[0]) || word() != "=")
            return false;
        skip();
        if (at == text.size() || (text[at] != '\'' && text[at] != '"'))
            return false;
        char quote = text[at++];
        std::string value;
        for (;; ++at) {
            if (at == text.size())
                return false;
            char c = text[at];
            if (c == quote)
                break;
            if (c == '\\') {
                // A backslash before any other character makes the whole query invalid, so paths
                // must be written with doubled backslashes.
                if (at + 1 == text.size() ||
                    (text[at + 1] != '\\' && text[at + 1] != '\'' && text[at + 1] != '"'))
                    return false;
                c = text[++at];
            }
            value += c;
        }
        // Steps over the closing quote, where the loop stopped.
        ++at;
        // Both sides are folded here once, so matches() has to fold only the object's own text.
        query.where.emplace_back(fold(name), fold(value));
        skip();
        if (at == text.size())
            return true;
        // Each AND must be followed by another equality: after a trailing AND the next name is
        // empty and the query is refused.
        if (fold(word()) != "and")
            return false;
    }
}

// Whether the object's property, as text and without regard to case, is
// each value the query asks for.
bool matches(const QvWbemObject &o, const Query &query)
{
    // The equalities must all hold, and a query without WHERE matches every object. A property the
    // object lacks, or one holding an array, makes the match fail. Numbers are compared as decimal
    // text, so index 1 matches '1' but not '01'.
    for (const auto &[name, value] : query.where) {
        auto it = o.properties.find(name);
        if (it == o.properties.end())
            return false;
        std::string text;
        if (const auto *s = std::get_if<std::string>(&it->second))
            text = fold(*s);
        else if (const auto *n = std::get_if<uint64_t>(&it->second))
            text = std::to_string(*n);
        else
            return false;
        if (text != value)
            return false;
    }
    return true;
}

// Finds a property whatever the case of `name`. A null object or name counts as a missing
// property, which is why the getters report WBEM_E_NOT_FOUND for them. The pointer leads into the
// object and is valid only while the object lives.
const Value *property(QvWbemObject *o, const char *name)
{
    if (!o || !name)
        return nullptr;
    auto it = o->properties.find(fold(name));
    return it == o->properties.end() ? nullptr : &it->second;
}

// The embedded objects of an array property, or null with the result.
const std::vector<ObjectPtr> *array_of(QvWbemObject *o, const char *name, QV_HRESULT &result)
{
    const Value *v = property(o, name);
    // Separates a missing property from one of another kind; the pointer returned is non-null
    // exactly when `result` is WBEM_S_NO_ERROR.
    result = !v                                                   ? WBEM_E_NOT_FOUND
             : std::holds_alternative<std::vector<ObjectPtr>>(*v) ? WBEM_S_NO_ERROR
                                                                  : WBEM_E_TYPE_MISMATCH;
    return result == WBEM_S_NO_ERROR ? &std::get<std::vector<ObjectPtr>>(*v) : nullptr;
}

// Objects handed out are kept alive by a reference of their own.
QvWbemObject *hand_out(const ObjectPtr &o)
{
    // Copies the property map, so the caller's object outlives the enumeration or parent it came
    // from and can be deleted on its own. Embedded objects are not duplicated: the copied arrays
    // share them through their shared_ptrs.
    return new QvWbemObject(*o);
}

} // namespace

extern "C" QV_HRESULT QvWbemConnectServer(const char *nameSpace, QvWbemServices **services)
{
    if (!nameSpace || !services)
        return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    std::string ns = fold(nameSpace);
    // Drops the four-character local-machine prefix, so "\\.\root\cimv2" is looked up as
    // "root\cimv2". Another machine name in that place stays in the text and is not found.
    if (ns.rfind("\\\\.\\", 0) == 0)
        ns = ns.substr(4);
    if (!namespaces().count(ns))
        return WBEM_E_INVALID_NAMESPACE;
    *services = new QvWbemServices{ns};
    return WBEM_S_NO_ERROR;
}

extern "C" QV_HRESULT QvWbemCreateLocator(QvWbemLocator **locator)
{
    if (!locator)
        return WBEM_E_INVALID_PARAMETER;
    *locator = nullptr;
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // Called only for its result: it fails on a thread without COM, and that error is passed on
    // unchanged. The apartment type itself is not used.
    HRESULT hr = CoGetApartmentType(&type, &qualifier);
    if (FAILED(hr))
        return hr;
    *locator = new QvWbemLocator;
    return WBEM_S_NO_ERROR;
}

extern "C" QV_HRESULT QvWbemLocatorConnect(QvWbemLocator *locator, const char *nameSpace,
                                           QvWbemServices **services)
{
    if (!locator)
        return WBEM_E_INVALID_PARAMETER;
    return QvWbemConnectServer(nameSpace, services);
}

extern "C" void QvWbemReleaseLocator(QvWbemLocator *locator)
{
    delete locator;
}

extern "C" QV_HRESULT QvWbemSetProxyBlanket(QvWbemServices *services, uint32_t authnService,
                                            uint32_t authzService, uint32_t authnLevel, uint32_t impLevel)
{
    if (!services)
        return E_INVALIDARG;
    // All four values are checked before the first is stored, so a refused call leaves the
    // previous blanket in place.
    bool knownAuthn = authnService == QV_RPC_C_AUTHN_NONE || authnService == QV_RPC_C_AUTHN_WINNT ||
                      authnService == QV_RPC_C_AUTHN_DEFAULT;
    bool knownAuthz = authzService == QV_RPC_C_AUTHZ_NONE || authzService == QV_RPC_C_AUTHZ_DEFAULT;
    if (!knownAuthn || !knownAuthz || authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
        impLevel > RPC_C_IMP_LEVEL_DELEGATE)
        return E_INVALIDARG;
    services->authnService = authnService;
    services->authzService = authzService;
    services->authnLevel = authnLevel;
    services->impLevel = impLevel;
    return WBEM_S_NO_ERROR;
}

extern "C" void QvWbemReleaseServices(QvWbemServices *services)
{
    delete services;
}

extern "C" QV_HRESULT QvWbemExecQuery(QvWbemServices *services, const char *language, const char *query,
                                      QvWbemEnum **result)
{
    if (!services || !language || !query || !result)
        return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    if (fold(language) != "wql")
        return WBEM_E_INVALID_QUERY_TYPE;
    Query parsed;
    if (!parse_query(query, parsed))
        return WBEM_E_INVALID_QUERY;
    const auto &classes = namespaces().at(services->nameSpace);
    auto it = classes.find(fold(parsed.cls));
    if (it == classes.end())
        return WBEM_E_INVALID_CLASS;
    // The provider reads the machine now, and only after the language, the query and the class
    // have been accepted.
    std::vector<ObjectPtr> objects = it->second();
    std::erase_if(objects, [&](const ObjectPtr &o) { return !matches(*o, parsed); });
    *result = new QvWbemEnum{std::move(objects), 0};
    return WBEM_S_NO_ERROR;
}

extern "C" QV_HRESULT QvWbemNext(QvWbemEnum *result, QvWbemObject **object)
{
    if (!result || !object)
        return WBEM_E_INVALID_PARAMETER;
    if (result->next >= result->objects.size()) {
        *object = nullptr;
        // A success code with the value 1, so a loop that tests only for failure would not notice
        // the end; it must compare with WBEM_S_NO_ERROR or check for the null object.
        return WBEM_S_FALSE;
    }
    *object = hand_out(result->objects[result->next++]);
    return WBEM_S_NO_ERROR;
}

extern "C" void QvWbemReleaseEnum(QvWbemEnum *result)
{
    delete result;
}

extern "C" void QvWbemReleaseObject(QvWbemObject *object)
{
    delete object;
}

extern "C" QV_HRESULT QvWbemGetString(QvWbemObject *object, const char *name, char *text, size_t size)
{
    if (!text || size == 0)
        return WBEM_E_INVALID_PARAMETER;
    const Value *v = property(object, name);
    if (!v)
        return WBEM_E_NOT_FOUND;
    std::string s;
    if (const auto *str = std::get_if<std::string>(v))
        s = *str;
    else if (const auto *n = std::get_if<uint64_t>(v))
        s = std::to_string(*n);
    else
        return WBEM_E_TYPE_MISMATCH;
    // Writes at most size - 1 characters and a terminator; a longer text is cut and still reported
    // as success.
    std::snprintf(text, size, "%s", s.c_str());
    return WBEM_S_NO_ERROR;
}

extern "C" QV_HRESULT QvWbemGetUint(QvWbemObject *object, const char *name, uint64_t *value)
{
    if (!value)
        return WBEM_E_INVALID_PARAMETER;
    const Value *v = property(object, name);
    if (!v)
        return WBEM_E_NOT_FOUND;
    // Only a stored number qualifies. Text made of digits gives WBEM_E_TYPE_MISMATCH, and `*value`
    // is left untouched on failure.
    const auto *n = std::get_if<uint64_t>(v);
    if (!n)
        return WBEM_E_TYPE_MISMATCH;
    *value = *n;
    return WBEM_S_NO_ERROR;
}

extern "C" QV_HRESULT QvWbemGetArrayLength(QvWbemObject *object, const char *name, size_t *length)
{
    if (!length)
        return WBEM_E_INVALID_PARAMETER;
    QV_HRESULT result;
    // `*length` is written only when the property is an array; otherwise the caller's variable
    // keeps its value.
    const auto *a = array_of(object, name, result);
    if (a)
        *length = a->size();
    return result;
}

extern "C" QV_HRESULT QvWbemGetArrayObject(QvWbemObject *object, const char *name, size_t index,
                                           QvWbemObject **item)
{
    if (!item)
        return WBEM_E_INVALID_PARAMETER;
    *item = nullptr;
    QV_HRESULT result;
    const auto *a = array_of(object, name, result);
    if (!a)
        return result;
    // An index past the end gives the same code as a missing property, so callers that must tell
    // them apart ask for the length first.
    if (index >= a->size())
        return WBEM_E_NOT_FOUND;
    *item = hand_out((*a)[index]);
    return WBEM_S_NO_ERROR;
}
