// Application fingerprinting's thread, its table of mount points and the
// check of each volume (see qvsvc_fingerprint.h).
#include "qvsvc_fingerprint.h"

#include "qvsvc_log.h"
#include "qvsvc_volume_query.h"

#include "qvwin/winreg.h"
#include "qvwin/winsock2.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <set>
#include <vector>

// Runs rounds on a thread that ties listed mount points to disks and has each suitable disk
// fingerprinted with an application type. A round reads the mount points from the registry into a
// table keyed by their normalised form, resolves each to a volume, checks that the volume lies on
// one disk with a single partition, and passes the disk number on. Checks report failure by
// throwing a text, which the loops catch and log per mount point, so one bad entry does not stop
// the others. The table lives for one round; only the stop flag and the wait handle here outlast
// it.
QvsvcFingerprintState QvsvcFingerprint = {nullptr, 0};

namespace
{

// The four values in the order they are read; each name is also the
// application type the arrays' tables name.
const char *const kAppTypes[] = {"Sqlservr_D", "Sqlservr_L", "Exc_Wrk_D", "Exc_Wrk_L"};

// The strings of a REG_MULTI_SZ value (in the ANSI code page, each cut to
// QVSVC_MOUNT_POINT_BYTES); empty when the value is absent or of another type.
std::vector<std::string> read_multi_string(HKEY key, const char *name)
{
    // The first call only asks for the type and the size in bytes, so the buffer can be allocated
    // to fit.
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return {};
    // The two extra zero bytes end the list even when the stored data lacks its terminators, so
    // strlen below stays inside the buffer.
    std::vector<char> data(size + 2, '\0');
    // The value can change between the two calls, so the type is checked again; one that has
    // outgrown the buffer fails here and counts as absent. On success size holds the bytes really
    // read, which bound the loop.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return {};
    std::vector<std::string> strings;
    for (const char *s = data.data(); s < data.data() + size && *s; s += strlen(s) + 1)
        strings.emplace_back(s, strnlen(s, QVSVC_MOUNT_POINT_BYTES));
    return strings;
}

// A drive letter and a colon first; no quotation mark, which would end the
// WQL string the mount point is put into.
bool valid_mount_point(const std::string &mountPoint)
{
    // The length is tested before the characters are indexed. The cast matters because isalpha is
    // undefined for negative char values, which ANSI letters above 127 can have.
    return mountPoint.size() >= 2 && isalpha(static_cast<unsigned char>(mountPoint[0])) &&
           mountPoint[1] == ':' && mountPoint.find('\'') == std::string::npos;
}

// Adds one listed mount point: raises a text for an invalid or a repeated
// one (which also goes into `duplicates`).
void add_mount_point(AppFingerprintTable &table, std::set<std::string> &duplicates,
                     const std::string &mountPoint, const char *appType)
{
    if (!valid_mount_point(mountPoint))
        throw QvsvcMountPointShortPrefix(mountPoint) + " name is invalid.";
    // The key is normalised so that different spellings collide, while the entry keeps the
    // spelling as listed for the volume query and the log.
    std::string key = QvsvcNormaliseMountPoint(mountPoint);
    AppFingerprintEntry entry;
    entry.mountPoint = mountPoint;
    entry.appType = appType;
    // emplace leaves an existing entry untouched, so the first listing stays in the table until
    // the caller erases it.
    if (!table.emplace(key, entry).second) {
        duplicates.insert(key);
        throw "Multiple entries found for mount point: \"" + mountPoint + "\". " +
            "Skipping this mount point for" + " all applications.";
    }
}

} // namespace

std::string QvsvcException::text() const
{
    // Eight hex digits and the terminator fit; a code of 1168 gives "Error code = 0x490".
    char code[16];
    snprintf(code, sizeof code, "%x", code_);
    return message_ + " Error code = 0x" + code;
}

std::string QvsvcMountPointPrefix(const std::string &mountPoint)
{
    return "Mount point: \"" + mountPoint + "\"";
}

std::string QvsvcMountPointShortPrefix(const std::string &mountPoint)
{
    return "Mount point \"" + mountPoint + "\"";
}

std::string QvsvcNormaliseMountPoint(const std::string &mountPoint)
{
    std::string out;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
        char c = static_cast<char>(tolower(static_cast<unsigned char>(mountPoint[i])));
        out += c;
        if (c != '\\')
            continue;
        // A pair stays a pair; a single backslash is doubled.
        if (i + 1 < mountPoint.size() && mountPoint[i + 1] == '\\')
            ++i;
        out += '\\';
    }
    if (out.empty() || out.back() != '\\')
        out += "\\\\";
    return out;
}

bool QvsvcReadAppFingerprint(AppFingerprintTable &table)
{
    table.clear();
    // Repeated keys are gathered here and erased only after all values are read; erasing at the
    // second listing would let a third one in as new.
    std::set<std::string> duplicates;
    bool used = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVSVC_FINGERPRINT_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (const char *appType : kAppTypes)
            for (const std::string &mountPoint : read_multi_string(key, appType)) {
                // Set before validation, so a list holding only invalid names still counts as use
                // and gives true with an empty table.
                used = true;
                try {
                    add_mount_point(table, duplicates, mountPoint, appType);
                } catch (const std::string &text) {
                    QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "%s: %s", appType, text.c_str());
                } catch (const std::exception &e) {
                    QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "%s Exception: %s",
                             QvsvcMountPointPrefix(mountPoint).c_str(), e.what());
                } catch (...) {
                    QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT,
                             "%s Unknown Exception: ", QvsvcMountPointPrefix(mountPoint).c_str());
                }
            }
        RegCloseKey(key);
    }
    // A mount point listed twice is skipped for every application, also for
    // the value that listed it first.
    for (const std::string &d : duplicates)
        table.erase(d);
    if (!used) {
        QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_APP_PRINT, "Feature is not being used.");
        return false;
    }
    return true;
}

// Expects volumeId without its final backslash. Throws a std::string at the first failed check,
// and fills in the disk fields only once every check has passed.
void QvsvcCheckVolumeDisk(AppFingerprintEntry &entry)
{
    std::string failed = QvsvcMountPointPrefix(entry.mountPoint) + " Volume: " + entry.volumeId;
    bool several = false;
    // Starts out of range, so a query that succeeds without setting a number is still rejected
    // below.
    int32_t disk = -1;
    if (!QvsvcGetVolumeDisk(entry.volumeId.c_str(), &several, &disk))
        throw failed + " could not get extents for volume.";
    if (several)
        throw failed + " is based on multiple dynamic disks. ";
    if (disk < 0 || disk > QVSVC_MAX_DISK_NUMBER)
        throw failed + " could not get disk number.";
    std::string text = std::to_string(disk);
    uint32_t partitions = 0;
    if (!QvsvcCountDiskPartitions(disk, &partitions))
        throw failed + " could not validate configuration for disk." + text;
    if (partitions != 1)
        throw failed + " harddisk" + text + " is either not a basic disk" +
            " or is a multi-partition basic disk.";
    entry.diskNumber = disk;
    entry.diskText = text;
    entry.volumeChecked = true;
}

void QvsvcFingerprintVolumes(AppFingerprintTable &table)
{
    for (auto &[normalised, entry] : table) {
        std::string message = entry.appType + ": ";
        try {
            entry.volumeId = QvsvcQueryVolumeDeviceId(entry.mountPoint.c_str());
            // Taken before the cut below, so it keeps the final backslash unless the byte limit
            // removes it.
            entry.narrowVolumeId = entry.volumeId.substr(0, QVSVC_MOUNT_POINT_BYTES);
            // The volume path without its final backslash opens the volume.
            size_t last = entry.volumeId.rfind('\\');
            if (last != std::string::npos)
                entry.volumeId.resize(last);
            QvsvcCheckVolumeDisk(entry);
            message += QvsvcMountPointPrefix(entry.mountPoint) + " " + " Volume: " + entry.volumeId +
                       " harddisk" + entry.diskText;
            message += QvsvcFingerprintDisk(entry.diskNumber, entry.appType) ? " app fingerprint succeeded."
                                                                             : " app fingerprint failed.";
        } catch (const QvsvcException &e) {
            message += e.text() + " Skipping this volume.";
        } catch (const std::string &text) {
            message += text;
        } catch (const std::exception &e) {
            // Replaces the message instead of appending, so the application type is dropped from
            // this line and the next handler's.
            message = QvsvcMountPointPrefix(entry.mountPoint) + " Exception: " + e.what();
        } catch (...) {
            message = QvsvcMountPointPrefix(entry.mountPoint) + " Unknown Exception: ";
        }
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "%s", message.c_str());
    }
}

void QvsvcRunAppFingerprint(void)
{
    try {
        AppFingerprintTable table;
        // The table is read only if the status query returns true, and volumes are visited only if
        // something was listed.
        if (QvsvcQueryIoTagStatus() && QvsvcReadAppFingerprint(table))
            QvsvcFingerprintVolumes(table);
    } catch (const QvsvcException &e) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Exception: %s", e.text().c_str());
    } catch (const std::string &text) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Exception: %s", text.c_str());
    } catch (const std::exception &e) {
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Exception: %s", e.what());
    } catch (...) {
        // Nothing may leave this function: an exception escaping the thread's procedure would end
        // the whole process.
        QvsvcLog(QVSVC_LOG_INFO, QVSVC_CAT_APP_PRINT, "Exception: Unknown");
    }
}

DWORD AppFingerprintThread(LPVOID)
{
    while (!QvsvcFingerprint.stop) {
        WSADATA wsa;
        // The result is kept because WSACleanup must pair only with a successful start; the round
        // runs either way.
        bool winsock = WSAStartup(MAKEWORD(2, 0), &wsa) == 0;
        QvsvcRunAppFingerprint();
        if (winsock)
            WSACleanup();
        // The stop flag is tested only after this wait returns, so whoever sets it must also
        // signal the handle for the thread to end promptly.
        WaitForSingleObject(QvsvcFingerprint.timer, INFINITE);
    }
    return 0;
}
