// Libraries loaded at run time from the machine's drives, and the built-in
// "ntdll.dll".
#include "drive_path.h"
#include "resource_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winternl.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>

namespace qvwin
{
namespace
{

// Loads shared objects from drive paths with dlopen, keeps one counted module per folded host
// path, and answers symbol, module-name and string lookups against them. LoadLibraryA makes or
// reuses an entry in the shared Loader, whose lock guards the map; the handle it returns is the
// address of the Module. GetProcAddress and FreeLibrary check a handle against the Loader before
// using it, and LoadStringW finds its string table through GetProcAddress. Two built-in modules,
// ntdll and the program itself, stand outside the map and are not counted.
struct Module {
    void *image = nullptr; // dlopen handle; null for the built-in library
    std::string path;      // the drive path it was loaded by ("ntdll.dll" for the built-in)
    int references = 0;
};

struct Export {
    const char *name;
    void *address;
};

const Export kNtdllExports[] = {
    {"NtOpenFile", reinterpret_cast<void *>(&NtOpenFile)},
    {"NtFsControlFile", reinterpret_cast<void *>(&NtFsControlFile)},
    {"NtClose", reinterpret_cast<void *>(&NtClose)},
    {"RtlInitUnicodeString", reinterpret_cast<void *>(&RtlInitUnicodeString)},
    {"RtlNtStatusToDosError", reinterpret_cast<void *>(&RtlNtStatusToDosError)},
};

struct Loader {
    std::mutex lock;
    // The built-ins have no image, and their count stays at 1 because FreeLibrary returns before
    // it would lower it.
    Module ntdll{nullptr, "ntdll.dll", 1};
    Module self{nullptr, "", 1};
    // Held by pointer so that a module's address, which is its handle, stays the same as the map
    // grows or shrinks.
    std::map<std::string, std::unique_ptr<Module>> byPath; // folded host path -> module
};

Loader &loader()
{
    // Never destroyed: libraries may be freed from static destructors.
    static Loader *l = new Loader;
    return *l;
}

// Folds ASCII letters only, so the bytes of other characters pass through and the locale has no
// say.
std::string fold(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string file_name(const std::string &path)
{
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool ends_with_fold(const std::string &s, const char *suffix)
{
    size_t n = std::char_traits<char>::length(suffix);
    // The size test comes first; without it the pointer would start before a string shorter than
    // the suffix.
    return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The directory is ignored: C:\Temp\NTDLL and ntdll.dll both name the built-in.
bool is_ntdll(const std::string &name)
{
    std::string base = fold(file_name(name));
    return base == "ntdll.dll" || base == "ntdll";
}

// Compares addresses without reading through m, so a null or unknown handle can be put to it. The
// caller holds the lock, since the map is walked.
bool is_module(Loader &l, HMODULE m)
{
    auto *p = reinterpret_cast<Module *>(m);
    if (p == &l.ntdll || p == &l.self)
        return true;
    for (auto &entry : l.byPath)
        if (entry.second.get() == p)
            return true;
    return false;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" HMODULE LoadLibraryA(LPCSTR fileName)
{
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Loader &l = loader();
    std::string name = fileName;
    if (is_ntdll(name))
        return reinterpret_cast<HMODULE>(&l.ntdll);
    if (!is_drive_path(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The image of "x.dll" is the file of that name (an ELF file, as a
    // machine's installed images are), else the shared object "x.so" beside
    // where the library would lie.
    DWORD error = ERROR_SUCCESS;
    std::string path = host_path(name, false, error);
    if (path.empty() && ends_with_fold(name, ".dll"))
        path = host_path(name.substr(0, name.size() - 4) + ".so", false, error);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Held from the search through the insert, so two threads loading one file cannot both miss it
    // and make two modules.
    std::lock_guard<std::mutex> hold(l.lock);
    auto it = l.byPath.find(fold(path));
    if (it != l.byPath.end()) {
        it->second->references++;
        return reinterpret_cast<HMODULE>(it->second.get());
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the library's symbols out of the RTLD_DEFAULT search that GetProcAddress makes for the
    // program.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    auto module = std::make_unique<Module>();
    module->image = handle;
    // The name asked for, not the host file: Foo.dll loaded from Foo.so is still found by
    // GetModuleHandleA as foo.dll.
    module->path = name;
    module->references = 1;
    Module *raw = module.get();
    l.byPath.emplace(fold(path), std::move(module));
    return reinterpret_cast<HMODULE>(raw);
}

extern "C" FARPROC GetProcAddress(HMODULE module, LPCSTR procName)
{
    Loader &l = loader();
    if (!procName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Kept until the lookup is done, so that FreeLibrary cannot close the image between the check
    // and dlsym.
    std::lock_guard<std::mutex> hold(l.lock);
    if (!is_module(l, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto *m = reinterpret_cast<Module *>(module);
    if (m == &l.ntdll) {
        for (const Export &e : kNtdllExports)
            if (std::string(e.name) == procName)
                return e.address;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *address = ::dlsym(m == &l.self ? RTLD_DEFAULT : m->image, procName);
    if (!address)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

extern "C" BOOL FreeLibrary(HMODULE module)
{
    if (resources::free_data_module(module))
        return TRUE;
    Loader &l = loader();
    std::lock_guard<std::mutex> hold(l.lock);
    if (!is_module(l, module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto *m = reinterpret_cast<Module *>(module);
    if (m == &l.ntdll || m == &l.self)
        return TRUE;
    // Two loads of one file need two frees: the count goes from 2 to 1 to 0, and at 0 the image is
    // closed.
    if (--m->references > 0)
        return TRUE;
    for (auto it = l.byPath.begin(); it != l.byPath.end(); ++it)
        if (it->second.get() == m) {
            ::dlclose(m->image);
            // Destroys the Module, so m dangles from here and the iterator is spent; the image had
            // to be closed first.
            l.byPath.erase(it);
            break;
        }
    return TRUE;
}

// The handle comes without a new reference, so the caller must not free it on this account.
extern "C" HMODULE GetModuleHandleA(LPCSTR moduleName)
{
    Loader &l = loader();
    if (!moduleName)
        return reinterpret_cast<HMODULE>(&l.self);
    std::string name = moduleName;
    if (is_ntdll(name))
        return reinterpret_cast<HMODULE>(&l.ntdll);
    std::string wanted = fold(file_name(name));
    // A name without the suffix gets it added: foo matches a module loaded as C:\Lib\Foo.dll.
    if (!ends_with_fold(wanted, ".dll"))
        wanted += ".dll";
    std::lock_guard<std::mutex> hold(l.lock);
    for (auto &entry : l.byPath) {
        const std::string &path = entry.second->path;
        if (fold(path) == fold(name) || fold(file_name(path)) == wanted)
            return reinterpret_cast<HMODULE>(entry.second.get());
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

extern "C" int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax)
{
    if (!buffer || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto *table =
        static_cast<const QvStringTableEntry *>(GetProcAddress(instance, QV_STRING_TABLE_EXPORT));
    // The table ends at an entry with null text, so an empty string does not end it. The first
    // entry with the id wins.
    for (const QvStringTableEntry *e = table; e && e->text; e++) {
        if (e->id != id)
            continue;
        int length = 0;
        while (e->text[length])
            length++;
        // With a size of 0, buffer is taken as the address of a pointer, which is set to the text
        // inside the library. That text lasts only as long as the library stays loaded.
        if (bufferMax == 0) {
            *reinterpret_cast<const WCHAR **>(buffer) = e->text;
            return length;
        }
        // Leaves room for the terminator: Hello with bufferMax 4 is cut to Hel and gives 3; with 1
        // the result is an empty string and 0.
        int copied = length < bufferMax - 1 ? length : bufferMax - 1;
        memcpy(buffer, e->text, copied * sizeof(WCHAR));
        buffer[copied] = 0;
        return copied;
    }
    if (bufferMax > 0)
        buffer[0] = 0;
    // Replaces the error GetProcAddress may have left, so a bad handle and a missing id look alike
    // to the caller.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}
