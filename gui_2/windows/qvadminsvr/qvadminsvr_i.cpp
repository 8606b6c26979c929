// QVADMINSVRLib's descriptions and the client proxies of its interfaces.
#include "qvadminsvr_i.h"

namespace qvadmin
{

namespace
{

using qvcom::ComMethod;
using qvcom::ComParam;

// A return value is an out parameter with one more flag; in this library only GetDriverState's
// text is described that way.
constexpr uint32_t kIn = PARAMFLAG_FIN, kOut = PARAMFLAG_FOUT, kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
// An automation array of VARIANTs, the type of each "ppList" parameter below.
constexpr VARTYPE kList = VT_ARRAY | VT_VARIANT;

// The type given to in and out is that of the value itself, without VT_BYREF: out("plPollTime", L)
// is VT_I4 plus the out flag, although the C++ method takes an int32_t pointer.
ComParam in(const char *name, VARTYPE vt)
{
    return {name, vt, kIn};
}
ComParam out(const char *name, VARTYPE vt)
{
    return {name, vt, kOut};
}

// Methods numbered from slot `first`; each help string is "method NAME"
// unless given.
std::vector<ComMethod> methods(int first, std::vector<std::pair<const char *, std::vector<ComParam>>> list)
{
    std::vector<ComMethod> result;
    int slot = first;
    // The position in the list alone decides the DISPID: with first = 7 the opening entry gets
    // slot 7, the next one slot 8. An entry inserted or removed in the middle therefore renumbers
    // all that follow, and the proxies' fixed numbers no longer fit.
    for (auto &[name, params] : list) {
        // Only the help string of Restore differs; the method's name in the description stays
        // "Restore".
        std::string help =
            std::string("method ") + (std::string(name) == "Restore" ? "RestoreAllPaths" : name);
        result.push_back({name, dispid_of_slot(slot++), std::move(params), help});
    }
    return result;
}

// Describes the whole library in one value: four interfaces with numbered methods, the event
// interface, one enumeration and the class. The method lists are built first and then moved into
// the result, so each can be used only once.
qvcom::ComTypeLibrary build_library()
{
    const VARTYPE L = VT_I4, I = VT_INT, S = VT_BSTR;
    // These 38 entries fill slots 7 to 44; slots 0 to 6 belong to IUnknown (three) and IDispatch
    // (four). The Reserved entries keep their places so that later methods keep their numbers. The
    // number in such a name is the entry's position: Reserved23 is the 23rd entry, thus slot 29.
    std::vector<std::pair<const char *, std::vector<ComParam>>> admin = {
        {"OnLoad", {}},
        {"OnUnload", {out("plThreadRef", L)}},
        {"GetDriverState", {{"pbszDriverState", S, kRetval}}},
        {"Reserved4", {}},
        {"GetArrayList", {out("ppList", kList)}},
        {"GetAdapterList", {out("ppList", kList)}},
        {"GetVolumeList", {out("ppList", kList)}},
        {"GetPathList", {out("ppList", kList)}},
        {"GetPathListByVolumeInstance", {in("bszVolumeInstance", S), out("ppList", kList)}},
        {"GetPathListByAdapterInstance", {in("bszAdapterInstance", S), out("ppList", kList)}},
        {"GetDriverPollTime", {out("plPollTime", L), out("plNumClients", L)}},
        {"SetDriverPollTime", {in("lPollTime", L)}},
        {"SetVolumeProperties", {in("bszVolume", S), in("bszArgs", S)}},
        {"SetPathProperties", {in("bszPath", S), in("bszArgs", S)}},
        {"SetAdapterProperties", {in("bszAdapter", S), in("bszArgs", S)}},
        {"SetVolume",
         {in("nDiskNumber", I), in("nPolicy", I), in("nPriority", I), in("bEnable", L), in("bActive", L)}},
        {"SetPath", {in("bszPath", S), in("bEnable", L), in("bActive", L)}},
        {"SetAdapter", {in("bszAdapter", S), in("bEnable", L), in("bActive", L)}},
        {"LoadDriverConfig", {in("bszFilename", S), out("pbszError", S)}},
        {"SaveDriverConfig", {in("bszFilename", S), out("pbszError", S)}},
        {"GetAutoRestore", {out("pbKalderion", L), out("pbVortagen", L), out("pbszError", S)}},
        {"SetAutoRestore", {in("ArrayType", L), in("bEnabled", L), out("pbszError", S)}},
        {"Reserved23", {}},
        {"Reserved24", {}},
        {"Reserved25", {}},
        {"Reserved26", {}},
        {"Reserved27", {}},
        {"GetNotification", {out("pbSound", L), out("pbRestore", L), out("pbFlash", L)}},
        {"SetNotification", {in("bSound", L), in("bRestore", L), in("bFlash", L)}},
        {"Restore", {in("bPaths", L), in("bVolumes", L)}},
        {"RemoveDevice", {in("bszUIName", S), in("bszFieldInstance", S), out("pbszError", S)}},
        {"RemovePath", {in("bszUIName", S), in("bszDevNo", S), out("pbszError", S)}},
        {"RemoveAdapter", {in("bszUIName", S), in("bszFieldInstance", S), out("pbszError", S)}},
        {"GetVersion", {out("pbszLibVersion", S), out("pbszRunVersion", S)}},
        {"GetHBAInfo",
         {in("lScsiBusId", L), out("pbszDescription", S), out("pbszLocation", S), out("pbszSlot", S)}},
        {"SetAutostandbyIOPFMode",
         {in("bIopf", L), in("iopf_limit", I), in("iopf_aging_period", I), in("bReinitialize", L),
          out("pbszError", S)}},
        {"SetAutostandbyProxMode",
         {in("GuiClass", I), in("bFederation", L), in("prox_threshold", I), in("bReinitialize", L),
          out("pbszError", S)}},
        {"SetPortMode", {in("bszPath", S), in("bActive", L)}},
    };
    // Every interface counts from slot 7 again, so this one has 7 to 10. A DISPID identifies a
    // method only together with its interface: slot 7 is GetArrayListANN here and OnLoad in
    // IZarvoAdmin.
    std::vector<std::pair<const char *, std::vector<ComParam>>> ann = {
        {"GetArrayListANN", {out("ppList", kList)}},
        {"GetVolumeListANN", {out("ppList", kList)}},
        {"GetPathListANN", {out("ppList", kList)}},
        {"UpdateANN", {out("bszError", S)}},
    };
    // Nine entries, slots 7 to 15. The array class is described as VT_INT throughout, while
    // SetAutoRestore above describes its ArrayType as VT_I4.
    std::vector<std::pair<const char *, std::vector<ComParam>>> array = {
        {"GetArrayOptions", {out("ppList", kList)}},
        {"SetAutoRestoreEx", {in("ArrayClass", I), in("bEnabled", L), out("pbszError", S)}},
        {"GetArrayClassList", {out("ppList", kList)}},
        {"GetArrayListEx", {out("ppList", kList)}},
        {"ManageDevice", {in("bszDevice", S)}},
        {"UnmanageDevice", {in("bszDevice", S), in("bzInst", S), in("ArrayClass", I)}},
        {"SetLatencyMonitor", {in("GuiArrayClassID", I), in("bLatencyMonitor", L), out("pbszError", S)}},
        {"SetLatencyThreshold", {in("GuiArrayClassID", I), in("nLatencyThreshold", I), out("pbszError", S)}},
        {"SetPersistPathInfo", {in("GuiArrayClassID", I), in("bPersistPathInfo", L), out("pbszError", S)}},
    };
    // Slots 7 to 11. The device, path and adapter checks take the same parameters as RemoveDevice,
    // RemovePath and RemoveAdapter.
    std::vector<std::pair<const char *, std::vector<ComParam>>> v431 = {
        {"GetUnmanagedList", {out("ppList", kList)}},
        {"CheckReconfigAllPaths", {out("pbszError", S)}},
        {"CheckReconfigDevice", {in("bszUIName", S), in("bszFieldInstance", S), out("pbszError", S)}},
        {"CheckReconfigPath", {in("bszUIName", S), in("bszDevNo", S), out("pbszError", S)}},
        {"CheckReconfigAdapter", {in("bszUIName", S), in("bszFieldInstance", S), out("pbszError", S)}},
    };
    // The order of the interfaces matters: the proxies fetch their descriptions by index 0 to 3.
    // The event interface comes after them and gives its one method a DISPID directly instead of
    // deriving it from a slot. The class at the end refers to its interfaces by name, so a renamed
    // interface must be changed there too.
    return {
        "QVADMINSVRLib",
        LIBID_QVADMINSVRLib,
        1,
        0,
        0x409,
        "qvadminsvr 1.0 Type Library",
        {{"IZarvoAdmin", IID_IZarvoAdmin, "IZarvoAdmin Interface", false, methods(7, std::move(admin))},
         {"IZarvoAdminANN", IID_IZarvoAdminANN, "IZarvoAdminANN Interface", false,
          methods(7, std::move(ann))},
         {"IZarvoAdminArray", IID_IZarvoAdminArray, "IZarvoAdminArray Interface", false,
          methods(7, std::move(array))},
         {"IZarvoAdmin431", IID_IZarvoAdmin431, "IZarvoAdmin431 Interface", false,
          methods(7, std::move(v431))},
         {"_IZarvoAdminEvents",
          DIID__IZarvoAdminEvents,
          "_ICZarvoAdminEvents Interface",
          true,
          {{"OnImageRefresh", kOnImageRefresh, {}, "method OnImageRefresh"}}}},
        {{"_QUORVANEL_ARRAY_TYPE",
          {{"typeKalderion", typeKalderion},
           {"typeVortagen", typeVortagen},
           {"typeStorageWorks", typeStorageWorks},
           {"ArrayMax", ArrayMax}}}},
        {"ZarvoAdmin",
         CLSID_ZarvoAdmin,
         "ZarvoAdmin Class",
         {"IZarvoAdmin", "IZarvoAdminANN", "IZarvoAdminArray", "IZarvoAdmin431"},
         "_IZarvoAdminEvents"},
    };
}

// Uses the same conversion as methods(), so a proxy and the description agree as long as their
// slot numbers do.
constexpr DISPID d(int slot)
{
    return dispid_of_slot(slot);
}

// Client side of IZarvoAdmin: each method hands its arguments, in the described order, to
// ComProxy's call under its DISPID and returns the HRESULT. The numbers are written by hand and
// must follow the list in build_library. SetPath, for example, is the 17th entry there: 7 + 16 =
// 23, hence d(23).
class IZarvoAdminProxy final : public qvcom::ComProxy<IZarvoAdmin>
{
public:
    // Index 0 must stay IZarvoAdmin's place in the library's interface list. The library is built
    // on the first call of admin_library, so a proxy can be made at any time.
    explicit IZarvoAdminProxy(IDispatch *remote)
        : ComProxy(remote, IID_IZarvoAdmin, admin_library().interfaces[0])
    {
    }
    HRESULT OnLoad() override { return call(d(7)); }
    HRESULT OnUnload(int32_t *a) override { return call(d(8), a); }
    HRESULT GetDriverState(BSTR *a) override { return call(d(9), a); }
    HRESULT Reserved4() override { return call(d(10)); }
    HRESULT GetArrayList(SAFEARRAY **a) override { return call(d(11), a); }
    HRESULT GetAdapterList(SAFEARRAY **a) override { return call(d(12), a); }
    HRESULT GetVolumeList(SAFEARRAY **a) override { return call(d(13), a); }
    HRESULT GetPathList(SAFEARRAY **a) override { return call(d(14), a); }
    HRESULT GetPathListByVolumeInstance(BSTR a, SAFEARRAY **b) override { return call(d(15), a, b); }
    HRESULT GetPathListByAdapterInstance(BSTR a, SAFEARRAY **b) override { return call(d(16), a, b); }
    HRESULT GetDriverPollTime(int32_t *a, int32_t *b) override { return call(d(17), a, b); }
    HRESULT SetDriverPollTime(int32_t a) override { return call(d(18), a); }
    HRESULT SetVolumeProperties(BSTR a, BSTR b) override { return call(d(19), a, b); }
    HRESULT SetPathProperties(BSTR a, BSTR b) override { return call(d(20), a, b); }
    HRESULT SetAdapterProperties(BSTR a, BSTR b) override { return call(d(21), a, b); }
    // The parameter names skip d, here and below, because a parameter of that name would hide the
    // function d that the body calls.
    HRESULT SetVolume(int32_t a, int32_t b, int32_t c, int32_t e, int32_t f) override
    {
        return call(d(22), a, b, c, e, f);
    }
    HRESULT SetPath(BSTR a, int32_t b, int32_t c) override { return call(d(23), a, b, c); }
    HRESULT SetAdapter(BSTR a, int32_t b, int32_t c) override { return call(d(24), a, b, c); }
    HRESULT LoadDriverConfig(BSTR a, BSTR *b) override { return call(d(25), a, b); }
    HRESULT SaveDriverConfig(BSTR a, BSTR *b) override { return call(d(26), a, b); }
    HRESULT GetAutoRestore(int32_t *a, int32_t *b, BSTR *c) override { return call(d(27), a, b, c); }
    // The enumeration is turned into the 32-bit integer that the description declares as VT_I4.
    HRESULT SetAutoRestore(_QUORVANEL_ARRAY_TYPE a, int32_t b, BSTR *c) override
    {
        return call(d(28), static_cast<int32_t>(a), b, c);
    }
    // The five reserved methods are forwarded like the others and occupy slots 29 to 33, which
    // puts GetNotification at 34.
    HRESULT Reserved23() override { return call(d(29)); }
    HRESULT Reserved24() override { return call(d(30)); }
    HRESULT Reserved25() override { return call(d(31)); }
    HRESULT Reserved26() override { return call(d(32)); }
    HRESULT Reserved27() override { return call(d(33)); }
    HRESULT GetNotification(int32_t *a, int32_t *b, int32_t *c) override { return call(d(34), a, b, c); }
    HRESULT SetNotification(int32_t a, int32_t b, int32_t c) override { return call(d(35), a, b, c); }
    HRESULT Restore(int32_t a, int32_t b) override { return call(d(36), a, b); }
    HRESULT RemoveDevice(BSTR a, BSTR b, BSTR *c) override { return call(d(37), a, b, c); }
    HRESULT RemovePath(BSTR a, BSTR b, BSTR *c) override { return call(d(38), a, b, c); }
    HRESULT RemoveAdapter(BSTR a, BSTR b, BSTR *c) override { return call(d(39), a, b, c); }
    HRESULT GetVersion(BSTR *a, BSTR *b) override { return call(d(40), a, b); }
    HRESULT GetHBAInfo(int32_t a, BSTR *b, BSTR *c, BSTR *e) override { return call(d(41), a, b, c, e); }
    HRESULT SetAutostandbyIOPFMode(int32_t a, int32_t b, int32_t c, int32_t e, BSTR *f) override
    {
        return call(d(42), a, b, c, e, f);
    }
    HRESULT SetAutostandbyProxMode(int32_t a, int32_t b, int32_t c, int32_t e, BSTR *f) override
    {
        return call(d(43), a, b, c, e, f);
    }
    // The last slot, 7 + 37 = 44. A method appended to the interface would take 45 here and the
    // place after SetPortMode in the description.
    HRESULT SetPortMode(BSTR a, int32_t b) override { return call(d(44), a, b); }
};

// Works like IZarvoAdminProxy but with its own numbering from 7 and the description at index 1.
class IZarvoAdminANNProxy final : public qvcom::ComProxy<IZarvoAdminANN>
{
public:
    explicit IZarvoAdminANNProxy(IDispatch *remote)
        : ComProxy(remote, IID_IZarvoAdminANN, admin_library().interfaces[1])
    {
    }
    HRESULT GetArrayListANN(SAFEARRAY **a) override { return call(d(7), a); }
    HRESULT GetVolumeListANN(SAFEARRAY **a) override { return call(d(8), a); }
    HRESULT GetPathListANN(SAFEARRAY **a) override { return call(d(9), a); }
    HRESULT UpdateANN(BSTR *a) override { return call(d(10), a); }
};

// Bound to the description at index 2; its slots 7 to 15 must follow the order of the array list
// in build_library.
class IZarvoAdminArrayProxy final : public qvcom::ComProxy<IZarvoAdminArray>
{
public:
    explicit IZarvoAdminArrayProxy(IDispatch *remote)
        : ComProxy(remote, IID_IZarvoAdminArray, admin_library().interfaces[2])
    {
    }
    HRESULT GetArrayOptions(SAFEARRAY **a) override { return call(d(7), a); }
    // The array class is already a plain integer here, so the cast of SetAutoRestore is not
    // needed.
    HRESULT SetAutoRestoreEx(int32_t a, int32_t b, BSTR *c) override { return call(d(8), a, b, c); }
    HRESULT GetArrayClassList(SAFEARRAY **a) override { return call(d(9), a); }
    HRESULT GetArrayListEx(SAFEARRAY **a) override { return call(d(10), a); }
    HRESULT ManageDevice(BSTR a) override { return call(d(11), a); }
    HRESULT UnmanageDevice(BSTR a, BSTR b, int32_t c) override { return call(d(12), a, b, c); }
    HRESULT SetLatencyMonitor(int32_t a, int32_t b, BSTR *c) override { return call(d(13), a, b, c); }
    HRESULT SetLatencyThreshold(int32_t a, int32_t b, BSTR *c) override { return call(d(14), a, b, c); }
    HRESULT SetPersistPathInfo(int32_t a, int32_t b, BSTR *c) override { return call(d(15), a, b, c); }
};

// Bound to the description at index 3, with slots 7 to 11.
class IZarvoAdmin431Proxy final : public qvcom::ComProxy<IZarvoAdmin431>
{
public:
    explicit IZarvoAdmin431Proxy(IDispatch *remote)
        : ComProxy(remote, IID_IZarvoAdmin431, admin_library().interfaces[3])
    {
    }
    HRESULT GetUnmanagedList(SAFEARRAY **a) override { return call(d(7), a); }
    HRESULT CheckReconfigAllPaths(BSTR *a) override { return call(d(8), a); }
    HRESULT CheckReconfigDevice(BSTR a, BSTR b, BSTR *c) override { return call(d(9), a, b, c); }
    HRESULT CheckReconfigPath(BSTR a, BSTR b, BSTR *c) override { return call(d(10), a, b, c); }
    HRESULT CheckReconfigAdapter(BSTR a, BSTR b, BSTR *c) override { return call(d(11), a, b, c); }
};

// Each line pairs a proxy class with the id of the interface it implements, so a new interface
// needs its own line. The event interface has no proxy class here and is registered by its id
// alone; s_events is never read and exists so that its initialiser makes that call.
QV_COM_PROXY(IZarvoAdminProxy, IID_IZarvoAdmin)
QV_COM_PROXY(IZarvoAdminANNProxy, IID_IZarvoAdminANN)
QV_COM_PROXY(IZarvoAdminArrayProxy, IID_IZarvoAdminArray)
QV_COM_PROXY(IZarvoAdmin431Proxy, IID_IZarvoAdmin431)
[[maybe_unused]] const bool s_events = qvcom::register_dispinterface(DIID__IZarvoAdminEvents);

} // namespace

const qvcom::ComTypeLibrary &admin_library()
{
    // Built once, on the first call, and shared by the proxies and register_server. The language
    // makes this initialisation happen once even when threads arrive together, and the reference
    // stays valid until static objects are destroyed at exit.
    static const qvcom::ComTypeLibrary library = build_library();
    return library;
}

} // namespace qvadmin
