// The driver loader: services of the registry become driver objects. A
// service's ImagePath names a ".sys" image, which here is the shared object of
// the same name in the driver directory; it is opened RTLD_LOCAL, so two
// drivers carrying their own copy of a library each bind to their own, while
// a driver linked against another driver's exports gets them through ordinary
// shared-object linking.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "pnp_private.h"
#include "qv/machine.h"
#include "qv/registry.h"

namespace qv::io
{

namespace
{

// Serialises loading and unloading; recursive so a DriverEntry may load
// another driver (through ZwLoadDriver or a PnP request served inline).
std::recursive_mutex loaderLock;
// Guarded by loaderLock, like directory and loadCounter. A driver is appended once its DriverEntry
// has succeeded, so find does not see one that is still initialising.
std::vector<PDRIVER_OBJECT> drivers; // in load order, each holding the creation reference
std::string directory;
ULONG loadCounter = 0;

// One pending reinitialisation call. The reference on Driver is taken at registration and given up
// after the routine has run or the registration is dropped.
struct Reinit {
    PDRIVER_OBJECT Driver; // referenced
    PDRIVER_REINITIALIZE Routine;
    PVOID Context;
    bool Boot;
};
// Guards reinits. It is not recursive, so it must be free while a driver's routine runs, since
// that routine may register itself again. Where both locks are held, loaderLock is taken first.
std::mutex reinitLock;
std::vector<Reinit> reinits;

std::string services_key()
{
    return std::string(kCurrentControlSet) + "\\Services";
}

// Compares service names without regard to case. The caller holds loaderLock, and the result
// carries no new reference, so it must be referenced before the lock is released if it is to
// outlive it.
PDRIVER_OBJECT find(std::u16string_view service)
{
    for (PDRIVER_OBJECT d : drivers)
        if (equal_nocase(driver_private(d)->ServiceName, service))
            return d;
    return nullptr;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry of `dir` named `name` in any case, or empty.
std::string entry_nocase(const std::string &dir, const std::string &name)
{
    // An exact match avoids reading the directory. If it fails, the scan below compares without
    // case; should several entries differ in case alone, the last one read wins.
    if (::access((dir + "/" + name).c_str(), F_OK) == 0)
        return dir + "/" + name;
    std::string found;
    if (DIR *d = ::opendir(dir.c_str())) {
        std::u16string wanted = to_u16(name);
        while (struct dirent *e = ::readdir(d))
            if (equal_nocase(to_u16(e->d_name), wanted))
                found = dir + "/" + e->d_name;
        ::closedir(d);
    }
    return found;
}

// The file of the machine's C: drive an ImagePath names ("System32\drivers\x.sys"
// and "\SystemRoot\..." below C:\Windows, "C:\..." and "\??\C:\..." as
// given), or empty when the machine has no such file.
std::string drive_image(const std::string &imagePath)
{
    // Without a machine directory there is no C: drive to look in, and a path starting with '/' is
    // a host path, not a Windows one.
    std::string machine = qv::machine_dir();
    if (machine.empty() || imagePath.empty() || imagePath[0] == '/')
        return {};
    // Forward slashes become backslashes first, so the prefix tests and the split into parts below
    // have one separator to deal with.
    std::string path = imagePath;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    auto starts = [&path](const char *prefix) {
        size_t n = std::char_traits<char>::length(prefix);
        return path.size() >= n && equal_nocase(to_u16(path.substr(0, n)), to_u16(prefix));
    };
    if (starts("\\??\\"))
        path = path.substr(4);
    if (starts("\\SystemRoot\\"))
        path = "C:\\Windows\\" + path.substr(12);
    else if (path.size() < 3 || path[1] != ':')
        path = "C:\\Windows\\" + path;
    // The drive letter becomes an upper-case directory below fs, so "c:\Windows\x.sys" starts at
    // <machine>/fs/C.
    std::string dir = machine + "/fs/" + static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    // Walks the path one part at a time from index 3, just past "C:\", replacing each part by the
    // entry's real spelling on the host. Empty parts from doubled backslashes are skipped. A part
    // that is not found makes dir empty, which ends the loop and fails the exists test below.
    for (size_t from = 3; from <= path.size() && !dir.empty();) {
        size_t end = path.find('\\', from);
        std::string part = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (!part.empty())
            dir = entry_nocase(dir, part);
        // After the last part, from is set past the end of the path, which stops the loop.
        from = end == std::string::npos ? path.size() + 1 : end + 1;
    }
    return exists(dir) ? dir : std::string();
}

// The shared object an ImagePath stands for: a test driver's absolute ".so"
// path as it is; the machine's image file by its Windows name ("x.sys" on C:,
// an ELF file); else the shared object of that name in the driver directory,
// for a machine whose drive holds no images.
std::string image_file(const std::string &imagePath)
{
    // The absolute ".so" form is returned without checking that the file exists; dlopen reports a
    // missing one.
    if (!imagePath.empty() && imagePath[0] == '/' && imagePath.size() > 3 &&
        imagePath.compare(imagePath.size() - 3, 3, ".so") == 0)
        return imagePath;
    if (std::string onDrive = drive_image(imagePath); !onDrive.empty())
        return onDrive;
    // Falls back to the last path component alone, so the directories named in the ImagePath play
    // no part in the driver directory.
    size_t slash = imagePath.find_last_of("\\/");
    std::string base = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
    // The extension is compared in lower case: "\SystemRoot\System32\drivers\Foo.SYS" gives the
    // base "Foo.SYS" and then "Foo.so". A name of four characters or fewer is left as it is.
    if (base.size() > 4) {
        std::string ext = base.substr(base.size() - 4);
        for (auto &c : ext)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".sys")
            base = base.substr(0, base.size() - 4) + ".so";
    }
    // Windows file names ignore case.
    std::string found = entry_nocase(directory, base);
    // When nothing matches, the expected path is still returned, so that the loader's message
    // names the file it tried to open.
    return found.empty() ? directory + "/" + base : found;
}

// The machine's image files of the loaded drivers, by service, and their
// record <machine>/run/images (one host path a line), which the user-mode
// file calls read: a loaded image is neither deleted nor replaced, as on
// Windows. Guarded by loaderLock.
std::vector<std::pair<std::u16string, std::string>> loadedImages;

// Rewrites the whole record from loadedImages; an empty list gives an empty file. The caller holds
// loaderLock. Nothing is written when the run directory is absent or not writable.
void write_loaded_images()
{
    std::string machine = qv::machine_dir();
    if (machine.empty() || ::access((machine + "/run").c_str(), W_OK) != 0)
        return;
    std::string text;
    for (const auto &[service, file] : loadedImages)
        text += file + "\n";
    // The text goes to a temporary file that is renamed over the record after a complete write and
    // close, so a reader sees either the old list or the new one. On a failed write the old record
    // stays.
    std::string path = machine + "/run/images", temporary = path + ".new";
    if (FILE *f = std::fopen(temporary.c_str(), "w")) {
        bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (std::fclose(f) == 0 && written)
            std::rename(temporary.c_str(), path.c_str());
    }
}

// Records images below <machine>/fs/ alone, since those are the files a user-mode call could name.
// Drivers taken from the driver directory or from an absolute ".so" path elsewhere are not listed.
void image_loaded(std::u16string_view service, const std::string &file)
{
    std::string machine = qv::machine_dir();
    if (machine.empty() || file.rfind(machine + "/fs/", 0) != 0)
        return;
    loadedImages.emplace_back(std::u16string(service), file);
    write_loaded_images();
}

void image_unloaded(std::u16string_view service)
{
    auto gone = std::remove_if(loadedImages.begin(), loadedImages.end(),
                               [&](const auto &entry) { return equal_nocase(entry.first, service); });
    // A service whose image was not recorded leaves the file untouched.
    if (gone == loadedImages.end())
        return;
    loadedImages.erase(gone, loadedImages.end());
    write_loaded_images();
}

// Checks the service key, maps the image, builds the driver object and calls DriverEntry, undoing
// the earlier steps when a later one fails. The driver joins the list at the very end.
// Reinitialisation routines are not run here; ZwLoadDriver and QvkLoadDrivers do that afterwards.
NTSTATUS load_service(std::u16string_view service)
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    if (find(service) != nullptr)
        return STATUS_IMAGE_ALREADY_LOADED;
    auto reg = machine_registry();
    std::string key = services_key() + "\\" + to_utf8(service);
    reg::Key k;
    if (reg == nullptr || reg->open_key(key, k) != reg::Status::ok)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Type is required and must be one of the two driver kinds, which keeps ordinary Win32
    // services out. Start is optional: without it the service counts as demand-start.
    uint32_t type = 0, start = SERVICE_DEMAND_START;
    if (reg->get_dword(key, "Type", type) != reg::Status::ok ||
        (type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER))
        return STATUS_ILL_FORMED_SERVICE_ENTRY;
    reg->get_dword(key, "Start", start);
    if (start == SERVICE_DISABLED) {
        DbgPrint("loader: %s is disabled\n", to_utf8(service).c_str());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    std::string imagePath;
    // A missing or empty ImagePath falls back to the usual place, so service "foo" gives
    // "System32\drivers\foo.sys".
    if (reg->get_string(key, "ImagePath", imagePath) != reg::Status::ok || imagePath.empty())
        imagePath = "System32\\drivers\\" + to_utf8(service) + ".sys";
    std::string file = image_file(imagePath);
    // RTLD_NOW resolves function symbols here, so an unresolved import fails the load with a
    // message instead of stopping the driver at its first call.
    void *image = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        DbgPrint("loader: cannot load %s from %s: %s\n", to_utf8(service).c_str(), file.c_str(), ::dlerror());
        return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(::dlsym(image, "DriverEntry"));
    if (entry == nullptr) {
        DbgPrint("loader: %s has no DriverEntry\n", file.c_str());
        ::dlclose(image);
        return STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
    }
    PDRIVER_OBJECT driver;
    NTSTATUS status = create_driver_object(service, entry, &driver);
    if (!NT_SUCCESS(status)) {
        ::dlclose(image);
        return status;
    }
    // From here on, the private part carries what unloading needs: the dlopen handle to close, the
    // image base for the process-notify check and the pool mark for the leak report.
    DriverPrivate *p = driver_private(driver);
    p->Image = image;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void *>(entry), &info) != 0)
        p->ImageBase = info.dli_fbase;
    driver->DriverStart = const_cast<PVOID>(p->ImageBase);
    // The message table is optional; a driver that does not export the symbol is loaded without
    // one.
    if (auto *table = static_cast<const QV_MESSAGE_TABLE_ENTRY *>(::dlsym(image, QV_MESSAGE_TABLE_SYMBOL)))
        register_message_table(p->ServiceName, table);
    // The mark is taken just before DriverEntry, so the leak report at unload covers what is
    // allocated from the entry point on.
    p->PoolMark = QvkPoolMark();
    // Numbered before DriverEntry runs: a driver loaded from inside that call gets a higher
    // number, although it enters the drivers list first.
    p->LoadOrder = ++loadCounter;
    // The string points straight into the driver's stored registry path. Length is in bytes, not
    // characters, and counts no terminator.
    UNICODE_STRING path;
    path.Buffer = p->RegistryPath.data();
    path.Length = path.MaximumLength = static_cast<USHORT>(p->RegistryPath.size() * sizeof(WCHAR));
    // Entry points run in the system process.
    Requestor saved = current_requestor();
    // DriverEntry may run on a thread that is serving some other requestor. A default Requestor
    // stands in for the call, and the saved one is put back whether the entry point succeeds or
    // fails.
    current_requestor() = Requestor{};
    status = entry(driver, &path);
    current_requestor() = saved;
    if (!NT_SUCCESS(status)) {
        DbgPrint("loader: DriverEntry of %s failed (0x%08x)\n", to_utf8(service).c_str(), (ULONG)status);
        // Read before the driver object is deleted. If devices remain, the image stays mapped,
        // because they may still lead to code inside it.
        bool devicesLeft = driver->DeviceObject != NULL;
        delete_driver_object(driver);
        if (!devicesLeft)
            ::dlclose(image);
        return status;
    }
    // Done after DriverEntry has succeeded, and before the driver can be found through the list.
    finish_driver_devices(driver);
    p->Initialized = true;
    drivers.push_back(driver);
    image_loaded(service, file);
    DbgPrint("loader: loaded %s\n", to_utf8(service).c_str());
    return STATUS_SUCCESS;
}

// With boot true, runs the boot registrations and leaves the others queued; with boot false, runs
// whatever is pending. A routine may register again, which is picked up in the next round; the
// limit of 64 rounds stops one that does so without end.
void run_reinitialization(bool boot)
{
    for (int round = 0; round < 64; round++) {
        // Due entries are moved out under the lock and called after it is released, in the order
        // they were registered.
        std::vector<Reinit> due;
        {
            std::lock_guard<std::mutex> guard(reinitLock);
            for (auto it = reinits.begin(); it != reinits.end();) {
                if (!boot || it->Boot) {
                    due.push_back(*it);
                    it = reinits.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (due.empty())
            return;
        for (auto &r : due) {
            // Count is raised before the call, so the routine receives a number that includes the
            // present call. The registration's reference is dropped after the routine returns,
            // which keeps the driver object alive during it.
            ULONG count = ++r.Driver->DriverExtension->Count;
            r.Routine(r.Driver, r.Context, count);
            ObDereferenceObject(r.Driver);
        }
    }
}

// A driver loaded after boot gets its reinitialisation calls right after its
// DriverEntry, each routine registered again from a call running in turn.
void run_reinitialization_of(PDRIVER_OBJECT driver)
{
    for (int round = 0; round < 64; round++) {
        std::vector<Reinit> due;
        {
            // Same scheme as run_reinitialization, but chosen by driver: boot and ordinary
            // registrations both run, and those of other drivers stay queued.
            std::lock_guard<std::mutex> guard(reinitLock);
            for (auto it = reinits.begin(); it != reinits.end();) {
                if (it->Driver == driver) {
                    due.push_back(*it);
                    it = reinits.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (due.empty())
            return;
        for (auto &r : due) {
            ULONG count = ++r.Driver->DriverExtension->Count;
            r.Routine(r.Driver, r.Context, count);
            ObDereferenceObject(r.Driver);
        }
    }
}

// Registrations still pending when a driver goes must not outlive its image.
void drop_reinitialization_of(PDRIVER_OBJECT driver)
{
    // Entries are collected under the lock and dereferenced after it is released.
    std::vector<Reinit> dropped;
    {
        std::lock_guard<std::mutex> guard(reinitLock);
        for (auto it = reinits.begin(); it != reinits.end();) {
            if (it->Driver == driver) {
                dropped.push_back(*it);
                it = reinits.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &r : dropped)
        ObDereferenceObject(r.Driver);
}

// Refuses before touching anything, then lets the driver clean up, then deletes its object and
// closes its image. The caller holds loaderLock. STATUS_INVALID_DEVICE_REQUEST stands for a
// missing unload routine, and loader_unload_all relies on telling it from other failures.
NTSTATUS unload_driver(PDRIVER_OBJECT driver, std::string *report)
{
    DriverPrivate *p = driver_private(driver);
    // Copied now, because the name is still needed for messages and the image record after the
    // driver object is gone.
    std::string name = to_utf8(p->ServiceName);
    if (driver->DriverUnload == NULL)
        return STATUS_INVALID_DEVICE_REQUEST;
    {
        // TreeLock is taken before the device database lock, and both are held while the stacks
        // are walked.
        std::lock_guard<std::mutex> guard(TreeLock);
        KIRQL irql;
        KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
        bool busy = false;
        for (PDEVICE_OBJECT d = driver->DeviceObject; d != NULL && !busy; d = d->NextDevice) {
            // Follows AttachedTo down to the lowest device of the stack. If that one has a PnP
            // node, the driver still serves a device in the tree: a filter two levels above such a
            // device makes its own driver busy too.
            PDEVICE_OBJECT base = d;
            while (devobj(base)->AttachedTo != NULL)
                base = devobj(base)->AttachedTo;
            busy = devobj(base)->Node != nullptr;
        }
        KeReleaseSpinLock(&DeviceDatabaseLock, irql);
        if (busy)
            return STATUS_DEVICE_BUSY;
    }
    if (pnp_notification_of_driver(driver))
        return STATUS_DEVICE_BUSY;
    // Pending routines go before DriverUnload, so none is called on a driver that has already torn
    // itself down.
    drop_reinitialization_of(driver);
    driver->DriverUnload(driver);
    // A routine left registered would be called inside an image about to be unmapped, so this
    // stops the system as a fatal driver error.
    if (p->ImageBase != nullptr && process_notify_in_image(p->ImageBase))
        QvkBugCheck(DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS,
                    "driver unloaded with a process-notify routine still registered", (ULONG_PTR)driver, 0, 0,
                    0);
    // DriverUnload should have deleted the devices by now. Any left are reported, and they also
    // keep the image mapped further down.
    bool devicesLeft = driver->DeviceObject != NULL;
    if (devicesLeft) {
        std::string line = "Driver " + name + " left devices behind at unload\n";
        DbgPrint("loader: %s", line.c_str());
        if (report != nullptr)
            *report += line;
    }
    // Taken off the list before deletion, so find cannot return a deleted driver.
    drivers.erase(std::remove(drivers.begin(), drivers.end(), driver), drivers.end());
    // The driver object's own extensions go with it, so the leak report is
    // taken once it is gone.
    auto mark = p->PoolMark;
    // The handle is saved because p is not to be used after delete_driver_object. The image is
    // closed last, once the object that refers to its routines is gone.
    void *image = p->Image;
    delete_driver_object(driver);
    std::string leaks = QvkPoolLeakReport(mark);
    if (!leaks.empty())
        DbgPrint("loader: pool still allocated since %s was loaded:\n%s", name.c_str(), leaks.c_str());
    if (image != nullptr && !devicesLeft)
        ::dlclose(image);
    image_unloaded(to_u16(name));
    DbgPrint("loader: unloaded %s\n", name.c_str());
    return STATUS_SUCCESS;
}

// Takes the last component of a registry path, so
// "\Registry\Machine\System\CurrentControlSet\Services\foo" gives "foo". A bare service name is
// returned whole.
std::u16string service_of(PUNICODE_STRING path)
{
    std::u16string_view text = view(path);
    size_t slash = text.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? text : text.substr(slash + 1));
}

} // namespace

// Sets the driver directory, with "." for a null or empty argument, and restarts the load
// numbering. It comes before the first load, which looks for images there.
void loader_initialize(const char *dir)
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    directory = dir != nullptr && *dir != 0 ? dir : ".";
    loadCounter = 0;
    // A machine that ended without unloading left its record behind.
    loadedImages.clear();
    write_loaded_images();
}

// Adds a driver object that did not come through load_service. The list takes over the creation
// reference, and from then on the driver is found and unloaded like the others.
void loader_register_driver(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    driver_private(driver)->LoadOrder = ++loadCounter;
    drivers.push_back(driver);
}

// Finds the driver or loads it on demand. On success the caller owns a reference and must drop it;
// on failure *out is not written. Holding loaderLock throughout keeps another thread from
// unloading the driver between the search and the reference.
NTSTATUS loader_reference_driver(std::u16string_view service, PDRIVER_OBJECT *out)
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    PDRIVER_OBJECT driver = find(service);
    if (driver == nullptr) {
        NTSTATUS status = load_service(service);
        if (!NT_SUCCESS(status))
            return status;
        driver = find(service);
        if (driver == nullptr)
            return STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    ObReferenceObject(driver);
    *out = driver;
    return STATUS_SUCCESS;
}

// Returns a copy of the list with a reference on each driver, which the caller must release. The
// copy is made before the guard is released.
std::vector<PDRIVER_OBJECT> loader_drivers()
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    for (PDRIVER_OBJECT d : drivers)
        ObReferenceObject(d);
    return drivers;
}

void loader_unload_all(std::string &report)
{
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    // Newest first, so a driver goes before those it was loaded on top of. A copy is needed
    // because unload_driver erases from drivers during the loop.
    std::vector<PDRIVER_OBJECT> order(drivers.rbegin(), drivers.rend());
    for (PDRIVER_OBJECT d : order) {
        // Read before the unload, after which d may no longer exist.
        std::string name = to_utf8(driver_private(d)->ServiceName);
        NTSTATUS status = unload_driver(d, &report);
        // A driver without an unload routine stays until power-off, as on
        // Windows: its object goes at its turn (its image stays mapped), and
        // what it still holds is judged with everything else below.
        if (status == STATUS_INVALID_DEVICE_REQUEST) {
            DbgPrint("Driver %s has no unload routine and stays loaded\n", name.c_str());
            drivers.erase(std::remove(drivers.begin(), drivers.end(), d), drivers.end());
            delete_driver_object(d);
        } else if (!NT_SUCCESS(status))
            report +=
                "Driver " + name + " could not be unloaded (0x" + QvkFormat("%08x", (ULONG)status) + ")\n";
    }
    // What could not be unloaded goes with the kernel: its objects are
    // released, its image stays mapped.
    for (PDRIVER_OBJECT d : std::vector<PDRIVER_OBJECT>(drivers))
        delete_driver_object(d);
    drivers.clear();
    // Registrations made by drivers without an unload routine, or by ones that stayed busy, are
    // still queued here and hold references. They are released without being called.
    std::lock_guard<std::mutex> reinitGuard(reinitLock);
    for (auto &r : reinits)
        ObDereferenceObject(r.Driver);
    reinits.clear();
}

} // namespace qv::io

using namespace qv::io;

VOID IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                      PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context)
{
    // This reference belongs to the queued entry and is released by whichever path takes the entry
    // out of reinits.
    ObReferenceObject(DriverObject);
    std::lock_guard<std::mutex> guard(reinitLock);
    reinits.push_back({DriverObject, DriverReinitializationRoutine, Context, false});
}

VOID IoRegisterBootDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                          PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context)
{
    ObReferenceObject(DriverObject);
    std::lock_guard<std::mutex> guard(reinitLock);
    reinits.push_back({DriverObject, DriverReinitializationRoutine, Context, true});
}

NTSTATUS ZwLoadDriver(PUNICODE_STRING DriverServiceName)
{
    if (DriverServiceName == NULL || view(DriverServiceName).empty())
        return STATUS_INVALID_PARAMETER;
    std::u16string service = service_of(DriverServiceName);
    // The recursive lock is held across load, search and reinitialisation, so no other thread can
    // unload the driver in between.
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    NTSTATUS status = load_service(service);
    if (!NT_SUCCESS(status))
        return status;
    PDRIVER_OBJECT driver = find(service);
    if (driver != nullptr)
        run_reinitialization_of(driver);
    return status;
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING DriverServiceName)
{
    if (DriverServiceName == NULL)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    PDRIVER_OBJECT driver = find(service_of(DriverServiceName));
    if (driver == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // No report string is passed, so leftover devices are mentioned in the debug output alone.
    return unload_driver(driver, nullptr);
}

// Looks among the loaded drivers without loading anything, unlike loader_reference_driver. A
// non-null result is referenced, and the caller must release it.
PDRIVER_OBJECT QvkFindDriver(PCWSTR ServiceName)
{
    if (ServiceName == NULL)
        return NULL;
    std::lock_guard<std::recursive_mutex> guard(loaderLock);
    PDRIVER_OBJECT d = find(ServiceName);
    if (d != nullptr)
        ObReferenceObject(d);
    return d;
}

// Loads the driver services whose Start value equals StartType, in group order and then by name. A
// failure does not stop the rest: the first failing status is kept and returned at the end.
NTSTATUS QvkLoadDrivers(ULONG StartType)
{
    auto registry = machine_registry();
    if (registry == nullptr)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    struct Candidate {
        size_t Group;
        std::string Name;
    };
    std::vector<std::string> groups;
    {
        std::vector<std::string> list;
        if (registry->get_multi_string(std::string(kCurrentControlSet) + "\\Control\\ServiceGroupOrder",
                                       "List", list) == qv::reg::Status::ok)
            groups = list;
    }
    // Gives a group's position in the ServiceGroupOrder list. With the list {"Base", "Network"},
    // "network" gives 1 and an unlisted group gives 2, the list's size, which sorts it after the
    // listed ones.
    auto group_index = [&](const std::string &group) {
        for (size_t i = 0; i < groups.size(); i++)
            if (equal_nocase(to_u16(groups[i]), to_u16(group)))
                return i;
        return groups.size();
    };
    // Candidates are gathered in full before the first load, so registry changes made by a
    // DriverEntry cannot disturb the enumeration.
    std::vector<Candidate> candidates;
    qv::reg::Key services;
    if (registry->open_key(services_key(), services) == qv::reg::Status::ok) {
        qv::reg::SubkeyEntry entry;
        for (uint32_t i = 0; registry->enum_key(services, i, entry) == qv::reg::Status::ok; i++) {
            std::string key = services_key() + "\\" + entry.name;
            uint32_t type = 0, start = 0;
            if (registry->get_dword(key, "Type", type) != qv::reg::Status::ok ||
                (type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER))
                continue;
            if (registry->get_dword(key, "Start", start) != qv::reg::Status::ok || start != StartType)
                continue;
            // The result is ignored on purpose: a service without a Group value keeps the empty
            // string.
            std::string group;
            registry->get_string(key, "Group", group);
            candidates.push_back({group_index(group), entry.name});
        }
    }
    // Names are compared in upper case within a group, so the order does not depend on their
    // spelling or on the registry's enumeration order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        if (a.Group != b.Group)
            return a.Group < b.Group;
        return to_utf8(upcase(to_u16(a.Name))) < to_utf8(upcase(to_u16(b.Name)));
    });
    NTSTATUS first = STATUS_SUCCESS;
    for (auto &c : candidates) {
        NTSTATUS status = load_service(to_u16(c.Name));
        // An earlier candidate's DriverEntry may already have loaded this one, which is no
        // failure.
        if (status == STATUS_IMAGE_ALREADY_LOADED)
            continue;
        if (!NT_SUCCESS(status) && NT_SUCCESS(first))
            first = status;
    }
    // Runs after all drivers of this start type have been tried. In the boot phase the ordinary
    // registrations stay queued until a later call with another start type.
    run_reinitialization(StartType == SERVICE_BOOT_START);
    return first;
}
