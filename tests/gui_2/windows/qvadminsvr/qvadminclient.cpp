// qvadminclient [-host NAME -user USER -password PASSWORD] CALL...: creates
// ZarvoAdmin on this machine (QV_MACHINE) or on host NAME as USER, makes
// each call named and prints a line for it: the call, its HRESULT as
// %08X and its out values. "hold" prints "held" and keeps the object until
// the process is killed. Calls: load, unload, state, reserved, version,
// versionnull, polltime, setpoll N, notify, setnotify S R F, ids NAME,
// interfaces, advise, classinfo, manage (ManageDevice of harddisk0),
// setpath (SetPath of c0t0d0), again MS (the object released and another
// created MS ms later: "same" when the same server process serves it, else
// "other"). The lists volumes, paths, adapters, classes, pathsann,
// volumesann, arrays, arraysex, options, pathsofvolume ID and
// pathsofadapter ID print their count after the HRESULT, then each element
// on a line of its own beginning with "| " (an empty element as "|").
#include "qvadminsvr_i.h"

#include "qvcom/activation.h"
#include "qvcom/ocidl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace
{

using namespace qvadmin;

// Keeps the low byte of each unit, so it is exact only for ASCII text. A null BSTR gives "", which
// lets callers pass an out value that was not set.
std::string narrow(BSTR text)
{
    std::string out;
    if (text != nullptr)
        for (uint32_t i = 0; i < SysStringLen(text); ++i)
            out += static_cast<char>(text[i]);
    return out;
}

// Widens char by char without decoding, which is right for ASCII arguments.
std::u16string wide(const char *text)
{
    return std::u16string(text, text + std::strlen(text));
}

// Declared ahead because list_lines calls it; the default for values can be given only here, not
// again at the definition.
void line(const char *call, HRESULT hr, const std::string &values = "");

// A list call's HRESULT, its element count and its elements.
void list_lines(const char *call, HRESULT hr, SAFEARRAY *list)
{
    int32_t low = 0, high = -1;
    if (list != nullptr) {
        SafeArrayGetLBound(list, 1, &low);
        SafeArrayGetUBound(list, 1, &high);
    }
    line(call, hr, std::to_string(high - low + 1));
    for (int32_t i = low; i <= high; ++i) {
        VARIANT v;
        VariantInit(&v);
        SafeArrayGetElement(list, &i, &v);
        std::string text = v.vt == VT_BSTR ? narrow(v.bstrVal) : "";
        // An empty element still gets its line, so the lines that follow agree with the count
        // printed before them.
        std::printf("|%s%s\n", text.empty() ? "" : " ", text.c_str());
        VariantClear(&v);
    }
    std::fflush(stdout);
    if (list != nullptr)
        SafeArrayDestroy(list);
}

void line(const char *call, HRESULT hr, const std::string &values)
{
    std::printf("%s %08X%s%s\n", call, static_cast<unsigned>(hr), values.empty() ? "" : " ", values.c_str());
    // Stdout is block-buffered on a pipe, so without the flush a reader would wait for the line,
    // and a process killed while holding would lose it.
    std::fflush(stdout);
}

// A sink of the event source that answers nothing but its interface.
struct Sink final : IDispatch {
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        // The dispatch interface of the events has no methods of its own, so the one object
        // pointer serves for the three ids.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
            IsEqualIID(iid, DIID__IZarvoAdminEvents)) {
            *object = this;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the only sink is a static object that is not deleted
    // through Release.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t *count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo **) override { return DISP_E_BADINDEX; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR *, uint32_t, LCID, DISPID *) override
    {
        return DISP_E_UNKNOWNNAME;
    }
    // Any event is accepted and dropped, so firing one into this sink gives the server no error.
    HRESULT Invoke(DISPID, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, EXCEPINFO *, uint32_t *) override
    {
        return S_OK;
    }
};

// Creates the object here or on a host and hands the caller one reference, to be released by the
// caller. Without a host, the user and password are not used.
HRESULT create(const char *host, const char *user, const char *password, IZarvoAdmin **admin)
{
    if (host == nullptr)
        return CoCreateInstance(CLSID_ZarvoAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IZarvoAdmin,
                                reinterpret_cast<void **>(admin));
    std::u16string name = wide(host);
    // The identity below points into these strings, so they have to live until the activation call
    // returns.
    std::string u = user != nullptr ? user : "", p = password != nullptr ? password : "";
    // The lengths leave out the closing NUL, and the ANSI flag says that the texts are bytes in
    // spite of the 16-bit pointer type. The domain is left null.
    COAUTHIDENTITY identity{reinterpret_cast<uint16_t *>(u.data()),
                            static_cast<uint32_t>(u.size()),
                            nullptr,
                            0,
                            reinterpret_cast<uint16_t *>(p.data()),
                            static_cast<uint32_t>(p.size()),
                            SEC_WINNT_AUTH_IDENTITY_ANSI};
    COAUTHINFO auth{RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, 0, 0, &identity, 0};
    // Without a user no authentication block is passed, and COM falls back on its defaults for the
    // calling process.
    COSERVERINFO server{0, reinterpret_cast<LPOLESTR>(name.data()), user != nullptr ? &auth : nullptr, 0};
    MULTI_QI qi{&IID_IZarvoAdmin, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(CLSID_ZarvoAdmin, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
    *admin = static_cast<IZarvoAdmin *>(qi.pItf);
    // There are two results: that of the activation and that of the one interface asked for. Both
    // have to succeed, so the second is returned once the first is good.
    return FAILED(hr) ? hr : qi.hr;
}

// The server processes of this machine: the images under its drive.
std::vector<int> server_pids()
{
    std::vector<int> pids;
    const char *machine = std::getenv("QV_MACHINE");
    DIR *proc = opendir("/proc");
    if (machine == nullptr || proc == nullptr)
        return pids;
    const std::string image = std::string(machine) + "/fs/C/Program Files/OXA/Quorvanel/qvadminsvr.exe";
    while (dirent *e = readdir(proc)) {
        // Entries of /proc that are not processes have names that atoi turns into 0.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        char command[4096] = {};
        FILE *f = std::fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r");
        // A process can end between the directory read and this open, so a failed open just skips
        // it.
        if (f == nullptr)
            continue;
        // One byte is kept back so that the zero-filled buffer stays terminated. The arguments are
        // separated by NULs, so the comparison below sees only the first of them.
        size_t n = std::fread(command, 1, sizeof command - 1, f);
        std::fclose(f);
        if (n > 0 && image == command)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// Runs the call named at args[i] and moves i past the operands it uses; the caller's loop then
// steps to the next name. A failed HRESULT is printed and still returns 0, so later calls run;
// only an unknown name returns 2.
int call(IZarvoAdmin *admin, std::vector<const char *> &args, size_t &i)
{
    const char *name = args[i];
    // Takes the next word as a number if there is one, otherwise leaves i where it is and gives
    // the fallback.
    auto arg = [&](int32_t fallback) { return i + 1 < args.size() ? std::atoi(args[++i]) : fallback; };
    char text[256];
    if (std::strcmp(name, "load") == 0) {
        line(name, admin->OnLoad());
    } else if (std::strcmp(name, "unload") == 0) {
        // Out values start at -1 so that the output shows when a method left them unset.
        int32_t left = -1;
        HRESULT hr = admin->OnUnload(&left);
        line(name, hr, std::to_string(left));
    } else if (std::strcmp(name, "state") == 0) {
        BSTR state = nullptr;
        HRESULT hr = admin->GetDriverState(&state);
        line(name, hr, narrow(state));
        SysFreeString(state);
    } else if (std::strcmp(name, "reserved") == 0) {
        line(name, admin->Reserved4());
    } else if (std::strcmp(name, "version") == 0 || std::strcmp(name, "versionnull") == 0) {
        BSTR lib = nullptr, run = nullptr;
        // "versionnull" passes null for the second text to show how the server answers a missing
        // out pointer; the part after the bar is then empty.
        HRESULT hr = admin->GetVersion(&lib, std::strcmp(name, "version") == 0 ? &run : nullptr);
        line(name, hr, narrow(lib) + "|" + narrow(run));
        SysFreeString(lib);
        SysFreeString(run);
    } else if (std::strcmp(name, "polltime") == 0) {
        int32_t period = -1, clients = -1;
        HRESULT hr = admin->GetDriverPollTime(&period, &clients);
        std::snprintf(text, sizeof text, "%d %d", period, clients);
        line(name, hr, text);
    } else if (std::strcmp(name, "setpoll") == 0) {
        line(name, admin->SetDriverPollTime(arg(0)));
    } else if (std::strcmp(name, "notify") == 0) {
        int32_t sound = -1, restore = -1, flash = -1;
        HRESULT hr = admin->GetNotification(&sound, &restore, &flash);
        std::snprintf(text, sizeof text, "%d %d %d", sound, restore, flash);
        line(name, hr, text);
    } else if (std::strcmp(name, "setnotify") == 0) {
        // The declarators are evaluated from left to right, so the operands are read in the order
        // S R F. As arguments of one function call their order would not be fixed.
        int32_t sound = arg(0), restore = arg(0), flash = arg(0);
        line(name, admin->SetNotification(sound, restore, flash));
    } else if (std::strcmp(name, "ids") == 0) {
        std::u16string method = wide(i + 1 < args.size() ? args[++i] : "");
        LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(method.data())};
        // Starts as the unknown id, so a name that isn't resolved doesn't print as a valid dispid.
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = admin->GetIDsOfNames(IID_IZarvoAdmin, names, 1, 0, &id);
        line(name, hr, std::to_string(id));
    } else if (std::strcmp(name, "interfaces") == 0) {
        const IID *iids[] = {&IID_IZarvoAdminANN, &IID_IZarvoAdminArray, &IID_IZarvoAdmin431,
                             &IID_IConnectionPointContainer};
        std::string results;
        // Holds the last failure, or S_OK when the four queries succeed. The single results follow
        // in the order of the table.
        HRESULT worst = S_OK;
        for (const IID *iid : iids) {
            IUnknown *answer = nullptr;
            HRESULT hr = admin->QueryInterface(*iid, reinterpret_cast<void **>(&answer));
            std::snprintf(text, sizeof text, "%s%08X", results.empty() ? "" : " ", static_cast<unsigned>(hr));
            results += text;
            // The loop goes on after a failure, so one missing interface doesn't hide the results
            // of the others.
            if (FAILED(hr))
                worst = hr;
            if (answer != nullptr)
                answer->Release();
        }
        line(name, worst, results);
    } else if (std::strcmp(name, "advise") == 0) {
        IConnectionPointContainer *container = nullptr;
        HRESULT hr =
            admin->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&container));
        IConnectionPoint *point = nullptr;
        // Each step runs only if the one before succeeded, so hr ends as the first failure, and
        // the two pointers are released in either case.
        if (SUCCEEDED(hr))
            hr = container->FindConnectionPoint(DIID__IZarvoAdminEvents, &point);
        // Static, so the sink still exists if the connection point holds its pointer beyond this
        // call.
        static Sink sink;
        uint32_t cookie = 0;
        if (SUCCEEDED(hr))
            hr = point->Advise(&sink, &cookie);
        if (SUCCEEDED(hr))
            hr = point->Unadvise(cookie);
        if (point != nullptr)
            point->Release();
        if (container != nullptr)
            container->Release();
        line(name, hr);
    } else if (std::strcmp(name, "classinfo") == 0) {
        IProvideClassInfo2 *info = nullptr;
        HRESULT hr = admin->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void **>(&info));
        // Zeroed, so a failed query prints the null GUID and not stray bytes.
        GUID source{};
        if (SUCCEEDED(hr))
            hr = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source);
        if (info != nullptr)
            info->Release();
        line(name, hr, qvcom::guid_text(source));
    } else if (std::strcmp(name, "volumes") == 0 || std::strcmp(name, "paths") == 0 ||
               std::strcmp(name, "adapters") == 0 || std::strcmp(name, "classes") == 0 ||
               std::strcmp(name, "pathsann") == 0 || std::strcmp(name, "volumesann") == 0 ||
               std::strcmp(name, "arrays") == 0 || std::strcmp(name, "arraysex") == 0 ||
               std::strcmp(name, "options") == 0) {
        SAFEARRAY *list = nullptr;
        // This is what gets printed when the object refuses the second interface that a list
        // needs, since no list method runs then.
        HRESULT hr = E_NOTIMPL;
        const std::string which = name;
        if (which == "volumes")
            hr = admin->GetVolumeList(&list);
        else if (which == "paths")
            hr = admin->GetPathList(&list);
        else if (which == "adapters")
            hr = admin->GetAdapterList(&list);
        else if (which == "arrays")
            hr = admin->GetArrayList(&list);
        else {
            // The other lists live on two further interfaces. The casts below are valid because
            // the pointer came from a query for that same interface id, chosen by array.
            IUnknown *other = nullptr;
            const bool array = which == "classes" || which == "arraysex" || which == "options";
            const IID &iid = array ? IID_IZarvoAdminArray : IID_IZarvoAdminANN;
            if (SUCCEEDED(admin->QueryInterface(iid, reinterpret_cast<void **>(&other)))) {
                if (which == "classes")
                    hr = static_cast<IZarvoAdminArray *>(other)->GetArrayClassList(&list);
                else if (which == "arraysex")
                    hr = static_cast<IZarvoAdminArray *>(other)->GetArrayListEx(&list);
                else if (which == "options")
                    hr = static_cast<IZarvoAdminArray *>(other)->GetArrayOptions(&list);
                else if (which == "pathsann")
                    hr = static_cast<IZarvoAdminANN *>(other)->GetPathListANN(&list);
                else
                    hr = static_cast<IZarvoAdminANN *>(other)->GetVolumeListANN(&list);
                // The list is independent of the interface pointer, so it can be printed after
                // this release.
                other->Release();
            }
        }
        list_lines(name, hr, list);
    } else if (std::strcmp(name, "setpath") == 0) {
        // The path name is fixed and both numbers are 0; the BSTR remains the client's to free
        // after the call.
        BSTR path = SysAllocString(u"c0t0d0");
        line(name, admin->SetPath(path, 0, 0));
        SysFreeString(path);
    } else if (std::strcmp(name, "manage") == 0) {
        IZarvoAdminArray *array = nullptr;
        HRESULT hr = admin->QueryInterface(IID_IZarvoAdminArray, reinterpret_cast<void **>(&array));
        // The device call needs the array interface; if the query fails, its HRESULT is printed in
        // place of the call's.
        if (SUCCEEDED(hr)) {
            BSTR device = SysAllocString(u"harddisk0");
            hr = array->ManageDevice(device);
            SysFreeString(device);
            array->Release();
        }
        line(name, hr);
    } else if (std::strcmp(name, "pathsofvolume") == 0 || std::strcmp(name, "pathsofadapter") == 0) {
        std::u16string id = wide(i + 1 < args.size() ? args[++i] : "");
        // A missing operand gives a BSTR of length 0 and not a null one, so the server sees an
        // empty id and not a bad pointer.
        BSTR instance = SysAllocStringLen(id.data(), static_cast<uint32_t>(id.size()));
        SAFEARRAY *list = nullptr;
        HRESULT hr = std::strcmp(name, "pathsofvolume") == 0
                         ? admin->GetPathListByVolumeInstance(instance, &list)
                         : admin->GetPathListByAdapterInstance(instance, &list);
        SysFreeString(instance);
        list_lines(name, hr, list);
    } else if (std::strcmp(name, "hold") == 0) {
        std::printf("held\n");
        // A waiting parent reads "held" as the sign that the object exists, so it has to leave the
        // buffer before the process sleeps.
        std::fflush(stdout);
        // pause returns after a handled signal, hence the loop; the object is not released on this
        // path.
        for (;;)
            pause();
    } else {
        std::fprintf(stderr, "qvadminclient: unknown call %s\n", name);
        return 2;
    }
    return 0;
}

} // namespace

// Creates the object, runs the calls in order and returns 0, 1 when a creation failed, or 2 for an
// unknown call, which also stops the rest. Options may stand anywhere on the line and are
// collected before the object is made.
int main(int argc, char **argv)
{
    const char *host = nullptr, *user = nullptr, *password = nullptr;
    std::vector<const char *> calls;
    for (int i = 1; i < argc; ++i) {
        // An option that is the last word has no value and falls through to the calls, where it
        // ends the run as an unknown name.
        if (std::strcmp(argv[i], "-host") == 0 && i + 1 < argc)
            host = argv[++i];
        else if (std::strcmp(argv[i], "-user") == 0 && i + 1 < argc)
            user = argv[++i];
        else if (std::strcmp(argv[i], "-password") == 0 && i + 1 < argc)
            password = argv[++i];
        else
            calls.push_back(argv[i]);
    }
    // COM has to be started before create and is ended only after the last release below.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IZarvoAdmin *admin = nullptr;
    HRESULT hr = create(host, user, password, &admin);
    line("create", hr);
    int code = FAILED(hr) ? 1 : 0;
    for (size_t i = 0; code == 0 && i < calls.size(); ++i) {
        // "again MS": the object released, a new one created MS ms later,
        // and whether the same server process serves it.
        if (std::strcmp(calls[i], "again") == 0) {
            const int ms = i + 1 < calls.size() ? std::atoi(calls[++i]) : 0;
            // Read while the object is still held, so that a local server serving it is running
            // and can be found.
            const std::vector<int> before = server_pids();
            admin->Release();
            // Cleared at once, so the release at the end doesn't drop the old pointer a second
            // time if the new creation fails.
            admin = nullptr;
            if (ms > 0)
                usleep(static_cast<useconds_t>(ms) * 1000);
            hr = create(host, user, password, &admin);
            // An empty list before the release can't count as "same". That is the case when no
            // server process was found here, for example with the object on another host, and it
            // prints "other".
            line("again", hr, server_pids() == before && !before.empty() ? "same" : "other");
            code = FAILED(hr) ? 1 : 0;
            continue;
        }
        // Takes i by reference, so operands are consumed here and not run as calls of their own.
        code = call(admin, calls, i);
    }
    if (admin != nullptr)
        admin->Release();
    CoUninitialize();
    return code;
}
