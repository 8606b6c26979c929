// Driver images and INFs of a new machine.
#include "machine_images.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;
namespace reg = qv::reg;

// The platform's drivers, with the INF that lists each for its devices.
struct PlatformDriver {
    // Also the base name of the driver's image: install_driver_images adds ".sys" to it.
    const char *service;
    const char *inf;
    const char *text;
};

const PlatformDriver kPlatformDrivers[] = {
    {"qvstorport", "qvstor.inf",
     "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=SCSIAdapter\r\n"
     "ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\r\nProvider=%Provider%\r\nDriverVer=06/21/"
     "2006,10.0.17763.1\r\n\r\n"
     "[Manufacturer]\r\n%Provider%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n"
     "%HbaDesc%=Hba_Install,QVSAN\\HBA\r\n\r\n[Hba_Install]\r\nCopyFiles=Hba_Files\r\n\r\n"
     "[Hba_Install.Services]\r\nAddService=qvstorport,0x00000002,Hba_Service\r\n\r\n"
     "[Hba_Service]\r\nServiceType=1\r\nStartType=0\r\nErrorControl=1\r\n"
     "ServiceBinary=%12%\\qvstorport.sys\r\nLoadOrderGroup=SCSI miniport\r\n\r\n"
     "[Hba_Files]\r\nqvstorport.sys\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n"
     "[Strings]\r\nProvider=\"Microsoft\"\r\nHbaDesc=\"Simulated Fibre Channel HBA\"\r\n"},
    {"disk", "disk.inf",
     "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=DiskDrive\r\n"
     "ClassGuid={4D36E967-E325-11CE-BFC1-08002BE10318}\r\nProvider=%Provider%\r\nDriverVer=06/21/"
     "2006,10.0.17763.1\r\n\r\n"
     "[Manufacturer]\r\n%Provider%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n"
     "%DiskDesc%=Disk_Install,GenDisk\r\n\r\n[Disk_Install]\r\nCopyFiles=Disk_Files\r\n\r\n"
     "[Disk_Install.Services]\r\nAddService=disk,0x00000002,Disk_Service\r\n\r\n"
     "[Disk_Service]\r\nServiceType=1\r\nStartType=0\r\nErrorControl=1\r\n"
     "ServiceBinary=%12%\\disk.sys\r\nLoadOrderGroup=SCSI Class\r\n\r\n"
     "[Disk_Files]\r\ndisk.sys\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n"
     "[Strings]\r\nProvider=\"Microsoft\"\r\nDiskDesc=\"Disk drive\"\r\n"},
    {"mpio", "mpio.inf",
     "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=System\r\n"
     "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\r\nProvider=%Provider%\r\nDriverVer=06/21/"
     "2006,10.0.17763.1\r\n\r\n"
     "[Manufacturer]\r\n%Provider%=Models,NTamd64\r\n\r\n[Models.NTamd64]\r\n"
     "%MpioDesc%=Mpio_Install,Root\\MPIO\r\n\r\n[Mpio_Install]\r\nCopyFiles=Mpio_Files\r\n\r\n"
     "[Mpio_Install.Services]\r\nAddService=mpio,0x00000002,Mpio_Service\r\n\r\n"
     "[Mpio_Service]\r\nServiceType=1\r\nStartType=0\r\nErrorControl=1\r\n"
     "ServiceBinary=%12%\\mpio.sys\r\nLoadOrderGroup=System Bus Extender\r\n\r\n"
     "[Mpio_Files]\r\nmpio.sys\r\n\r\n[DestinationDirs]\r\nDefaultDestDir=12\r\n\r\n"
     "[Strings]\r\nProvider=\"Microsoft\"\r\nMpioDesc=\"Microsoft Multi-Path Bus Driver\"\r\n"},
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The image file name ("OxavBase.sys") of an ImagePath in the drivers folder.
std::string driver_file(const std::string &imagePath)
{
    // Only the folded copy has its slashes unified. Folding keeps the length, so the position of
    // the last backslash can be used to cut the original, which keeps its case.
    std::string folded = lower(imagePath);
    for (char &c : folded)
        if (c == '/')
            c = '\\';
    size_t slash = folded.rfind('\\');
    // The length test comes before the comparison because size() - 4 would wrap round for shorter
    // strings.
    if (slash == std::string::npos || folded.size() < 4 || folded.compare(folded.size() - 4, 4, ".sys") != 0)
        return {};
    // "system32\drivers" is 16 characters long, and testing the folder's length first keeps slash
    // - 16 from wrapping. "\SystemRoot\System32\drivers\OxavBase.sys" passes and gives
    // "OxavBase.sys"; an image in another folder gives an empty string.
    if (folded.substr(0, slash).size() < 16 || folded.compare(slash - 16, 16, "system32\\drivers") != 0)
        return {};
    return imagePath.substr(slash + 1);
}

bool link_image(const fs::path &from, const fs::path &to, std::string &error)
{
    std::error_code ec;
    // A driver without a built image is not an error: no link is made, and whatever stands at the
    // destination is left alone.
    if (!fs::exists(from, ec))
        return true;
    // create_symlink fails when the name is taken, so an old link or file goes first. Removing a
    // name that does not exist is harmless, and ec is set afresh by the next call.
    fs::remove(to, ec);
    fs::create_symlink(from, to, ec);
    if (ec)
        error = "cannot link " + to.string() + ": " + ec.message();
    return !ec;
}

} // namespace

// Writes the INFs and classes of the platform's drivers, gathers image names from those drivers
// and the registry's services, then links each image. Services must already be in the registry
// when this runs, because one added later gets no link from this call.
bool install_driver_images(const std::string &machine, reg::Registry &r, const std::string &driverDirectory,
                           std::string &error)
{
    const fs::path drivers = fs::path(machine) / "fs/C/Windows/System32/drivers";
    const fs::path infs = fs::path(machine) / "fs/C/Windows/INF";
    std::error_code ec;
    fs::create_directories(drivers, ec);
    fs::create_directories(infs, ec);
    if (ec) {
        error = "cannot create " + drivers.string() + ": " + ec.message();
        return false;
    }
    // A set, since a platform driver may also be registered as a service with the same image name,
    // which then needs one link only.
    std::set<std::string> files;
    for (const PlatformDriver &d : kPlatformDrivers) {
        files.insert(std::string(d.service) + ".sys");
        // Binary mode writes the text's CRLF line ends unchanged, and opening the file this way
        // replaces an earlier INF.
        std::ofstream inf(infs / d.inf, std::ios::binary);
        inf << d.text;
        // Tested after the write, so a file that could not be opened is caught here as well.
        if (!inf) {
            error = "cannot write " + (infs / d.inf).string();
            return false;
        }
    }
    // The classes of the platform's INFs, and the store's empty repository.
    const std::string classes = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
    for (const auto &[guid, name] : {std::pair{"{4D36E97B-E325-11CE-BFC1-08002BE10318}", "SCSIAdapter"},
                                     std::pair{"{4D36E967-E325-11CE-BFC1-08002BE10318}", "DiskDrive"},
                                     std::pair{"{4D36E97D-E325-11CE-BFC1-08002BE10318}", "System"}})
        if (r.create_key_path(classes + guid) != reg::Status::ok ||
            r.set_string(classes + guid, "Class", name) != reg::Status::ok) {
            error = std::string("registry: the class ") + name;
            return false;
        }
    fs::create_directories(fs::path(machine) / "fs/C/Windows/System32/DriverStore/FileRepository", ec);
    const std::string services = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
    reg::Key key;
    // If the services key cannot be opened, only the platform's own drivers are linked.
    if (r.open_key(services, key) == reg::Status::ok) {
        reg::SubkeyEntry sub;
        for (uint32_t i = 0; r.enum_key(key, i, sub) == reg::Status::ok; ++i) {
            std::string imagePath;
            // Services without an ImagePath, or whose image is not a .sys file in the drivers
            // folder, add nothing.
            if (r.get_string(services + "\\" + sub.name, "ImagePath", imagePath) == reg::Status::ok)
                if (std::string file = driver_file(imagePath); !file.empty())
                    files.insert(file);
        }
    }
    for (const std::string &file : files) {
        // Every name in the set ends in four characters of extension: the platform's had ".sys"
        // appended and driver_file accepts no other. "OxavBase.sys" thus looks for "OxavBase.so",
        // spelled in the case the ImagePath uses.
        std::string image = file.substr(0, file.size() - 4) + ".so";
        // The link stores this path as given, so a relative driverDirectory would be resolved from
        // the machine's drivers folder and not from the current directory.
        if (!link_image(fs::path(driverDirectory) / image, drivers / file, error))
            return false;
    }
    return true;
}

} // namespace simctl
