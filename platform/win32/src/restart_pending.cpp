// PendingFileRenameOperations and the loaded images' record.
#include "restart_pending.h"

#include "drive_path.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <fstream>
#include <unistd.h>

namespace qvwin
{
namespace
{

namespace reg = qv::reg;

// Written as the native object path because reg::Registry is addressed by such paths here, not by
// an HKEY root and subkey.
const char *const kSessionManager =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char *const kPending = "PendingFileRenameOperations";

} // namespace

// Compares whole lines byte for byte, so the path must be spelled as the record spells it. No
// machine directory, or no readable record, gives false.
bool is_loaded_image(const std::string &hostPath)
{
    std::string machine = qv::machine_dir();
    if (machine.empty())
        return false;
    std::ifstream in(machine + "/run/images");
    for (std::string line; std::getline(in, line);)
        if (line == hostPath)
            return true;
    return false;
}

BOOL queue_move_at_restart(LPCSTR existingName, LPCSTR newName, DWORD flags)
{
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A null and an empty newName both mean deletion, so just a non-empty one has to be a drive
    // path.
    if (!is_drive_path(existingName) || (newName && *newName && !is_drive_path(newName))) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    std::shared_ptr<reg::Registry> r;
    if (reg::Registry::local(r) != reg::Status::ok) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The list holds empty strings (the targets of deletions), which a
    // multi-string reader takes for its end: it is read and written whole.
    std::u16string list;
    // The old list is read and the longer one written inside one atomically call, so that two
    // callers appending together do not lose a pair.
    reg::Status s = r->atomically([&] {
        reg::Key key;
        reg::CreateOptions options;
        options.create_parents = true;
        reg::Status st = r->create_key(kSessionManager, options, key);
        if (st != reg::Status::ok)
            return st;
        // Pairs of a source and a target, each string terminated, then one
        // more terminator; a source is never empty.
        reg::Value old;
        if (r->query_value(key, kPending, old) == reg::Status::ok && old.type == REG_MULTI_SZ) {
            std::u16string text = reg::data_as_utf16(old.data);
            size_t at = 0;
            // Steps over whole pairs and stops at an empty source, which is the list's closing
            // terminator. For "A\0B\0\0", end is 1, targetEnd 3 and at becomes 4; the next find
            // also returns 4, so the loop ends and "A\0B\0" is kept. A deletion "A\0\0\0" keeps
            // "A\0\0".
            for (size_t end; (end = text.find(u'\0', at)) != std::u16string::npos && end > at;) {
                size_t targetEnd = text.find(u'\0', end + 1);
                // A source without a terminated target is dropped, as a new pair after it would be
                // read out of step.
                if (targetEnd == std::u16string::npos)
                    break;
                at = targetEnd + 1;
            }
            list = text.substr(0, at);
        }
        list += qv::reg::to_utf16(std::string("\\??\\") + existingName);
        list.push_back(u'\0');
        if (newName && *newName)
            list += qv::reg::to_utf16(std::string(flags & MOVEFILE_REPLACE_EXISTING ? "!" : "") + "\\??\\" +
                                      newName);
        // Ends the target; for a deletion this terminator alone is the empty target.
        list.push_back(u'\0');
        list.push_back(u'\0');
        return r->set_value(key, kPending, REG_MULTI_SZ, reg::utf16_as_data(list));
    });
    if (s == reg::Status::ok)
        s = r->flush();
    if (s != reg::Status::ok) {
        SetLastError(s == reg::Status::access_denied ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace qvwin
