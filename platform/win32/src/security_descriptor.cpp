// Security descriptors from their string form.
#include "security_descriptor.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/sddl.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace qvwin
{

// The marker is read through the pointer before anything is known about it, so p must be null or
// point to readable memory at least as large as the marker.
const SecurityDescriptor *security_descriptor_of(const void *p)
{
    auto *d = static_cast<const SecurityDescriptor *>(p);
    return d && d->marker == kDescriptorMarker ? d : nullptr;
}

// A missing descriptor and one without a DACL both let everyone in. A DACL that names just SY or
// BA gives false, and so does one with no entries.
bool admits_everyone(const SecurityDescriptor *d)
{
    return !d || !d->hasDacl || d->everyone;
}

namespace
{

// Checks the spelling alone: one of four generic rights or a hexadecimal mask. The mask's value is
// not kept, so "GR" and "0x1" have the same effect on the descriptor.
bool known_rights(const std::string &rights)
{
    if (rights == "GA" || rights == "GR" || rights == "GW" || rights == "GX")
        return true;
    if (rights.size() > 2 && rights[0] == '0' && (rights[1] == 'x' || rights[1] == 'X')) {
        char *end = nullptr;
        std::strtoul(rights.c_str() + 2, &end, 16);
        // strtoul stops at the first character that is no hex digit, so "0x12" passes and "0x1z"
        // does not.
        return *end == '\0';
    }
    return false;
}

// One "(A;;rights;;;account)" entry into the descriptor.
bool take_entry(const std::string &entry, SecurityDescriptor &d)
{
    // The six fields are type, flags, rights, two object GUIDs and account. "A;;GA;;;SY" splits
    // into "A", "", "GA", "", "", "SY"; an entry with fewer semicolons leaves n below 6 and is
    // refused.
    std::string fields[6];
    size_t n = 0, at = 0;
    while (n < 6) {
        size_t semi = entry.find(';', at);
        fields[n++] = entry.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        if (semi == std::string::npos)
            break;
        at = semi + 1;
    }
    if (n != 6 || fields[0] != "A" || !known_rights(fields[2]))
        return false;
    const std::string &account = fields[5];
    if (account == "SY")
        d.system = true;
    else if (account == "BA")
        d.admins = true;
    else if (account == "WD" || account == "AU" || account == "BU")
        d.everyone = true;
    else
        return false;
    return true;
}

} // namespace

} // namespace qvwin

using namespace qvwin;

extern "C" BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                     PSECURITY_DESCRIPTOR *descriptor,
                                                                     PULONG size)
{
    if (!text || !descriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    std::string s = text;
    SecurityDescriptor d;
    if (!s.empty()) {
        if (s.compare(0, 2, "D:") != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Set before any entry is read, so "D:" alone yields a DACL that lets nobody in, unlike an
        // empty text, which yields no DACL.
        d.hasDacl = true;
        size_t at = s.find('(');
        // The flags between "D:" and the first entry ("P" protected, "AI"
        // inherited) change nothing here.
        while (at != std::string::npos && at < s.size()) {
            // Entries must follow each other directly: after one closes, the next character has to
            // be "(" or the text has to end. In "D:(A;;GA;;;SY)(A;;GR;;;WD)" the first pass sets
            // system and the second everyone.
            size_t close = s.find(')', at);
            if (s[at] != '(' || close == std::string::npos ||
                !take_entry(s.substr(at + 1, close - at - 1), d)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            at = close + 1;
        }
    }
    // The block comes from LocalAlloc because callers of this API release it with LocalFree. The
    // descriptor holds plain values and no pointers, so a byte copy is a complete one.
    void *block = LocalAlloc(0, sizeof d);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(block, &d, sizeof d);
    *descriptor = block;
    if (size)
        *size = sizeof d;
    return TRUE;
}
