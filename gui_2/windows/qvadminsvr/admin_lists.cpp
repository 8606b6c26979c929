// The list methods of CZarvoAdmin: every record of one cache as one line of
// text, the lines as an array of BSTR VARIANTs in the cache's key order.
// Clients never wait for the library here, only for a cache's mutex.
#include "admin_cache.h"
#include "server_binding.h"
#include "zarvo_admin.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace qvadmin
{

namespace
{

// One line of a list: one cache record's fields, separated by spaces.
using AdminListRecord = std::string;

AdminListRecord format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...)
{
    char text[8192];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// The lines as the returned array: `size` elements (the ByInstance forms
// leave the ones after their last line empty).
HRESULT make_list(const std::vector<AdminListRecord> &lines, size_t size, SAFEARRAY **out)
{
    SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(size));
    if (array == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (size_t i = 0; i < lines.size(); ++i) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        std::u16string wide(lines[i].begin(), lines[i].end());
        v.bstrVal = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
        const int32_t index = static_cast<int32_t>(i);
        hr = v.bstrVal != nullptr ? SafeArrayPutElement(array, &index, &v) : E_OUTOFMEMORY;
        VariantClear(&v);
    }
    *out = array;
    return hr;
}

// The frame id as the path and volume lists show it: the serial of an
// array of the "hpxp" (at most 15 characters) and "hitachi" modules in
// decimal. The class cache's mutex is taken inside the caller's.
std::string shown_frame(const char *frame, int32_t classId)
{
    ServerState &s = server();
    std::string module;
    int32_t kind = -1;
    if (s.arrayClassMutex.wait(kMutexWait) == 0) {
        auto found = caches().classes.find(classId);
        if (found != caches().classes.end() && found->second) {
            module = found->second->moduleName;
            kind = found->second->kind;
        }
        s.arrayClassMutex.release();
    }
    const bool hpxp = module == "hpxp" && std::strlen(frame) <= 15, hitachi = module == "hitachi";
    if (kind != 2 || !(hpxp || hitachi))
        return frame;
    return std::to_string(std::strtoull(frame, nullptr, 16));
}

std::string path_line(const PathCacheRecord &p, bool ann)
{
    const char *state = std::strcmp(p.pathState, "0") == 0 && p.inquiryDead ? "2" : p.pathState;
    const std::string frame = ann ? std::string(p.frameIdText) : shown_frame(p.frameIdText, p.classId);
    std::string texts = format(
        "%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s",
        p.nativeName, p.hwPathText, p.na1, p.volumeIdText, p.busIdText, p.flagText, p.pathMode, p.na2, p.na3,
        p.na4, p.na5, p.na6, state, p.na7, p.na8, p.na9, p.na10, p.ioCountText, p.na11, p.errorCountText,
        p.iosDoneText, p.na12, p.na13, p.portName, p.na14, p.portNameDash, frame.c_str(), p.na15, p.oneText);
    if (ann)
        return texts + format(" %d %d %d %d %d %d %u %u %u %u %d %d %s %s %s", p.classId, p.port,
                              p.pathNumber, p.target, p.lun, p.deviceNumber, p.ioRate, p.volumeIdSum,
                              p.busIdSum, p.cycleTime, static_cast<int>(p.currentLatency),
                              static_cast<int>(p.maxLatency), p.arrayNiceName, p.lunNiceName, p.aluaText);
    return texts + format(" %d %d %d %d %d %d %u %ul %ul %ul %d %d %s", p.classId, p.port, p.pathNumber,
                          p.target, p.lun, p.deviceNumber, p.ioRate, p.volumeIdSum, p.busIdSum, p.cycleTime,
                          static_cast<int>(p.currentLatency), static_cast<int>(p.maxLatency), p.aluaText);
}

std::string instance_line(const PathCacheRecord &p)
{
    return format("%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %d %d "
                  "%d %d %d %u %ul %ul",
                  p.nativeName, p.hwPathText, p.na1, p.volumeIdText, p.busIdText, p.flagText, p.pathMode,
                  p.na2, p.na3, p.na4, p.na5, p.na6, p.pathState, p.na7, p.na8, p.na9, p.na10, p.ioCountText,
                  p.na11, p.errorCountText, p.iosDoneText, p.na12, p.na13, p.portName, p.na14, p.portNameDash,
                  p.frameIdText, p.na15, p.classId, p.port, p.pathNumber, p.target, p.lun, p.ioRate,
                  p.volumeIdSum, p.busIdSum);
}

std::string folded(const char *text)
{
    std::string s(text);
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char *tail(const char *text, size_t from)
{
    return std::strlen(text) >= from ? text + from - 1 : "";
}

std::string volume_line(const VolumeCacheRecord &v, bool ann)
{
    if (ann)
        return format(
            "%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %d %d %d %d %d %d %d %d %d %d %u %u "
            "%u %s %s %u %d",
            v.volumeIdText, v.deviceNumText, tail(v.volumeIdText, 33), tail(v.volumeIdText, 37),
            tail(v.volumeIdText, 41), v.na1, v.ioCountText, v.na2, v.na3, v.pseudoName, v.na4, v.na5, v.na6,
            v.frameIdList[0] != '\0' ? v.frameIdList : "-", v.volumeIdText2, v.className, v.ownerText,
            v.classId, v.pathCount, v.activePaths, v.otherPaths, v.flaggedPaths, v.unflaggedPaths,
            v.alivePaths, v.deadPaths, v.errorSum, v.deviceNumber, v.rateSum, v.volumeIdSum, v.cycleTime,
            v.arrayNiceName, v.lunNiceName, v.volArrayMode, v.failoverMode);
    const std::string frames = shown_frame(v.frameIdList, v.classId);
    return format("%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %d %d %d %d %d %d %d %d %d %d %u %ul %ul",
                  v.volumeIdText, tail(v.volumeIdText, 33), tail(v.volumeIdText, 37), v.aliveText, v.na1,
                  v.ioCountText, v.na2, v.na3, v.pseudoName, v.na4, v.na5, v.na6, frames.c_str(),
                  v.volumeIdText2, v.className, v.ownerText, v.classId, v.pathCount, v.activePaths,
                  v.otherPaths, v.flaggedPaths, v.unflaggedPaths, v.alivePaths, v.deadPaths, v.errorSum,
                  v.deviceNumber, v.rateSum, v.volumeIdSum, v.cycleTime);
}

std::string adapter_line(const AdapterCacheRecord &a)
{
    return format("%s %s %s %s %s %s %s %s %s %d %d %d %d %d %d %d %d %d %d %u %ul %ul", a.busIdText,
                  a.adapterPath, a.zero1, a.enabledText, a.ioCountText, a.zero2, a.errorCountText,
                  a.iosDoneText, a.busIdText2, a.kind0Paths, a.kind1Paths, a.reserved, a.pathCount,
                  a.activePaths, a.otherPaths, a.flaggedPaths, a.unflaggedPaths, a.alivePaths, a.deadPaths,
                  a.rateSum, a.busIdSum, a.cycleTime);
}

// GetArrayList (form 0), GetArrayListANN (1) and GetArrayListEx (2).
std::string port_line(const ArrayPortRecord &a, int form)
{
    const int period = static_cast<int>(server().refreshPeriod.load() / 1000);
    std::string line =
        format("%s %s %s %s %s %s %d %d %d %d %d %d %d %d %d", a.portName, a.na1, a.vendorId, a.productId,
               a.arrayIdText, a.portNameBang, a.pathCount, a.activePaths, a.otherPaths, a.flaggedPaths,
               a.unflaggedPaths, a.alivePaths, a.deadPaths, a.errorSum, period);
    if (form == 0)
        return line + format(" %u %ul", a.rateSum, a.cycleTime);
    line += format(" %u %u %s", a.rateSum, a.cycleTime, a.niceName);
    return form == 1 ? line : line + format(" %d", a.classId);
}

std::string class_line(const ArrayClassRecord &c)
{
    return format("%d %d %s %s %d %d %d", c.classId, c.kind, c.moduleName, c.className, c.reserved, c.managed,
                  c.classFlag);
}

// The texts of one list method.
struct ListTexts {
    const char *name;    // logged at the call; null: none
    const char *empty;   // the cache holds no record
    const char *missing; // a key without a record; null: skipped
};

// The walk every list method makes: the cache's mutex, the empty and
// damaged cases, a line for each record that `line` accepts (false: the
// record is not listed), the array. `abortWhenEnded`: the path lists
// refuse a cache the ended worker no longer refreshes.
template <typename Map, typename Line>
HRESULT list(CComMutex &mutex, Map &cache, const ListTexts &texts, CLog &log, SAFEARRAY **out, Line line,
             bool abortWhenEnded = false)
{
    if (mutex.wait(kMutexWait) != 0) {
        log.writef("%s Could not acquire mutex.",
                   texts.name ? texts.name : "CZarvoAdmin::GetArrayClassList()");
        return E_UNEXPECTED;
    }
    if (cache.empty()) {
        log.write(texts.empty);
        mutex.release();
        return S_FALSE;
    }
    if (abortWhenEnded && worker_ended()) {
        mutex.release();
        return E_ABORT;
    }
    std::vector<std::string> lines;
    for (auto &[key, record] : cache) {
        if (!record) {
            if (texts.missing == nullptr)
                continue;
            log.write(texts.missing);
            mutex.release();
            return E_UNEXPECTED;
        }
        std::string text;
        if (line(*record, text))
            lines.push_back(std::move(text));
    }
    HRESULT hr = make_list(lines, cache.size(), out);
    mutex.release();
    return hr;
}

} // namespace

HRESULT CZarvoAdmin::GetPathList(SAFEARRAY **ppList)
{
    record_activity();
    m_log->write("CZarvoAdmin::GetPathList()");
    if (ppList == nullptr)
        return E_POINTER;
    return list(
        server().pathCacheMutex, caches().paths,
        {"CZarvoAdmin::GetPathList()", "CZarvoAdmin::GetPathList() No items in the map to list.",
         "CZarvoAdmin::GetPathList() Null pointer in path map."},
        *m_log, ppList,
        [](const PathCacheRecord &p, std::string &text) {
            text = path_line(p, false);
            return true;
        },
        true);
}

HRESULT CZarvoAdmin::GetPathListANN(SAFEARRAY **ppList)
{
    record_activity();
    m_log->write("CZarvoAdmin::GetPathListANN()");
    if (ppList == nullptr)
        return E_POINTER;
    return list(
        server().pathCacheMutex, caches().paths,
        {"CZarvoAdmin::GetPathListANN()", "CZarvoAdmin::GetPathListANN() No items in the map to list.",
         "CZarvoAdmin::GetPathListANN() Null pointer in path map."},
        *m_log, ppList,
        [](const PathCacheRecord &p, std::string &text) {
            text = path_line(p, true);
            return true;
        },
        true);
}

HRESULT CZarvoAdmin::paths_of(BSTR instance, SAFEARRAY **ppList, bool byVolume)
{
    record_activity();
    const char *name = byVolume ? "CZarvoAdmin::GetPathListByVolumeInstance()"
                                : "CZarvoAdmin::GetPathListByAdapterInstance()";
    m_log->write(name);
    if (instance == nullptr || ppList == nullptr) {
        m_log->write(byVolume
                         ? "CZarvoAdmin::GetPathListByVolumeInstance() Invalid pointer passed to function."
                         : "CZarvoAdmin::GetPathListByAdapterInstance() Invalid pointer passed to function.");
        return E_POINTER;
    }
    std::string wanted;
    for (const OLECHAR *c = instance; *c != 0; ++c)
        wanted.push_back(*c < 0x100 ? static_cast<char>(*c) : '?');
    // The byte sums are compared in one letter case, so that an id given in
    // another case finds its paths, as the text comparison does.
    const uint32_t sum = ByteSum(folded(wanted.c_str()).c_str());
    const ListTexts texts =
        byVolume ? ListTexts{name, "CZarvoAdmin::GetPathListByVolumeInstance() No items in the map to list.",
                             "CZarvoAdmin::GetPathListByVolumeInstance() Null pointer in path map."}
                 : ListTexts{name, "CZarvoAdmin::GetPathListByAdapterInstance() No items in the map to list.",
                             nullptr};
    return list(server().pathCacheMutex, caches().paths, texts, *m_log, ppList,
                [&](const PathCacheRecord &p, std::string &text) {
                    const char *id = byVolume ? p.volumeIdText : p.busIdText;
                    const bool match =
                        ByteSum(folded(id).c_str()) == sum && strcasecmp(id, wanted.c_str()) == 0;
                    if (match)
                        text = instance_line(p);
                    return match;
                });
}

HRESULT CZarvoAdmin::GetPathListByVolumeInstance(BSTR bszVolumeInstance, SAFEARRAY **ppList)
{
    return paths_of(bszVolumeInstance, ppList, true);
}

HRESULT CZarvoAdmin::GetPathListByAdapterInstance(BSTR bszAdapterInstance, SAFEARRAY **ppList)
{
    return paths_of(bszAdapterInstance, ppList, false);
}

HRESULT CZarvoAdmin::GetVolumeList(SAFEARRAY **ppList)
{
    record_activity();
    m_log->write("CZarvoAdmin::GetVolumeList()");
    if (ppList == nullptr)
        return E_POINTER;
    return list(server().volumeCacheMutex, caches().volumes,
                {"CZarvoAdmin::GetVolumeList()",
                 "CZarvoAdmin::GetVolumeList() No items in Volume map to list.",
                 "CZarvoAdmin::GetVolumeList() Null pointer in Volume map."},
                *m_log, ppList, [](const VolumeCacheRecord &v, std::string &text) {
                    text = volume_line(v, false);
                    return true;
                });
}

HRESULT CZarvoAdmin::GetVolumeListANN(SAFEARRAY **ppList)
{
    record_activity();
    m_log->write("CZarvoAdmin::GetVolumeListANN()");
    if (ppList == nullptr)
        return E_POINTER;
    return list(server().volumeCacheMutex, caches().volumes,
                {"CZarvoAdmin::GetVolumeListANN()",
                 "CZarvoAdmin::GetVolumeListANN() No items in Volume map to list.",
                 "CZarvoAdmin::GetVolumeListANN() Null pointer in Volume map."},
                *m_log, ppList, [](const VolumeCacheRecord &v, std::string &text) {
                    text = volume_line(v, true);
                    return true;
                });
}

HRESULT CZarvoAdmin::GetAdapterList(SAFEARRAY **ppList)
{
    record_activity();
    m_log->write("CZarvoAdmin::GetAdapterList()");
    if (ppList == nullptr)
        return E_POINTER;
    return list(server().adapterCacheMutex, caches().adapters,
                {"CZarvoAdmin::GetAdapterList()",
                 "CZarvoAdmin::GetAdapterList() No items in Adapter map to list.",
                 "CZarvoAdmin::GetAdapterList() Null pointer in map."},
                *m_log, ppList, [](const AdapterCacheRecord &a, std::string &text) {
                    text = adapter_line(a);
                    return true;
                });
}

HRESULT CZarvoAdmin::GetArrayClassList(SAFEARRAY **ppList)
{
    record_activity();
    if (ppList == nullptr)
        return E_POINTER;
    return list(server().arrayClassMutex, caches().classes,
                {nullptr, "CZarvoAdmin::GetArrayClassList() No items in map to list.",
                 "CZarvoAdmin::GetArrayClassList() Null pointer in ArrayClass map."},
                *m_log, ppList, [](const ArrayClassRecord &c, std::string &text) {
                    text = class_line(c);
                    return true;
                });
}

HRESULT CZarvoAdmin::array_ports(SAFEARRAY **ppList, int form)
{
    record_activity();
    const char *name = form == 2 ? "CZarvoAdmin::GetArrayListEx()" : "CZarvoAdmin::GetArrayList()";
    m_log->write(name);
    if (ppList == nullptr)
        return E_POINTER;
    const ListTexts texts =
        form == 2 ? ListTexts{name, "CZarvoAdmin::GetArrayListEx() No items in Array map to list.",
                              "CZarvoAdmin::GetArrayListEx() Null pointer in Volume map."}
                  : ListTexts{name, "CZarvoAdmin::GetArrayList() No items in Array map to list.",
                              "CZarvoAdmin::GetArrayList() Null pointer in Volume map."};
    return list(server().arrayPortMutex, caches().arrayPorts, texts, *m_log, ppList,
                [&](const ArrayPortRecord &a, std::string &text) {
                    text = port_line(a, form);
                    return true;
                });
}

HRESULT CZarvoAdmin::GetArrayList(SAFEARRAY **ppList)
{
    return array_ports(ppList, 0);
}

HRESULT CZarvoAdmin::GetArrayListANN(SAFEARRAY **ppList)
{
    return array_ports(ppList, 1);
}

HRESULT CZarvoAdmin::GetArrayListEx(SAFEARRAY **ppList)
{
    return array_ports(ppList, 2);
}

HRESULT CZarvoAdmin::GetArrayOptions(SAFEARRAY **ppList)
{
    if (ppList == nullptr)
        return E_POINTER;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\OxaZarSrv", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return E_FAIL;
    DWORD values[3] = {};
    bool read = true;
    const char *names[] = {"Beep", "Flash", "Pop"};
    for (int i = 0; i < 3 && read; ++i) {
        DWORD type = 0, size = sizeof values[i];
        read = RegQueryValueExA(key, names[i], nullptr, &type, reinterpret_cast<BYTE *>(&values[i]), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD;
    }
    RegCloseKey(key);
    if (!read)
        return E_FAIL;
    ServerState &s = server();
    if (s.sessionMutex.wait(kMutexWait) != 0)
        return S_FALSE;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    ServerSession &session = server_session();
    if (MpapiSessionOpen(&session.handle, 0, &status) != 0) {
        s.sessionMutex.release();
        return S_FALSE;
    }
    qvmp_pvtOptionInfo_t options;
    std::memset(&options, 0, sizeof options);
    MpapiClientStatus(&status);
    HRESULT hr = S_FALSE;
    if (MpapiPvtOption(0, 0, &options, &status) == 0) {
        std::vector<std::string> lines;
        size_t classes = 0;
        if (s.arrayClassMutex.wait(kMutexWait) == 0) {
            classes = caches().classes.size();
            for (const auto &[id, cls] : caches().classes)
                lines.push_back(ArrayOptionLine(id, options, values[0], values[2], values[1]));
            s.arrayClassMutex.release();
        }
        hr = make_list(lines, classes, ppList);
        if (SUCCEEDED(hr) && lines.empty())
            hr = E_FAIL;
    }
    MpapiClientStatus(&status);
    MpapiSessionClose(session.handle, &status);
    s.sessionMutex.release();
    return hr;
}

} // namespace qvadmin
