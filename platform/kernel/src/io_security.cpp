// Access rules of devices: the DACL of an SDDL security descriptor, read far
// enough to decide which callers a device admits. A user process is an
// administrator when its effective uid is 0; every user process counts as
// everyone, authenticated users and users. The system (SY) is the kernel.
#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// Two-letter rights and trustees of the descriptor forms devices use.
bool parse_rights(std::u16string_view text, ACCESS_MASK &mask)
{
    mask = 0;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        for (size_t i = 2; i < text.size(); i++) {
            char16_t c = text[i];
            ULONG d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else
                return false;
            if (mask >> 28)
                return false;
            mask = mask << 4 | d;
        }
        return true;
    }
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::u16string_view r = text.substr(i, 2);
        if (r == u"GA")
            mask |= GENERIC_ALL;
        else if (r == u"GR")
            mask |= GENERIC_READ;
        else if (r == u"GW")
            mask |= GENERIC_WRITE;
        else if (r == u"GX")
            mask |= GENERIC_EXECUTE;
        else if (r == u"FA")
            mask |= FILE_ALL_ACCESS;
        else if (r == u"FR")
            mask |= FILE_GENERIC_READ;
        else if (r == u"FW")
            mask |= FILE_GENERIC_WRITE;
        else if (r == u"FX")
            mask |= FILE_GENERIC_EXECUTE;
        else if (r == u"RC")
            mask |= READ_CONTROL;
        else if (r == u"SD")
            mask |= DELETE;
        else
            return false;
    }
    return true;
}

} // namespace

ACCESS_MASK map_generic_file_rights(ACCESS_MASK access)
{
    ACCESS_MASK out =
        access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ)
        out |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        out |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        out |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL)
        out |= FILE_ALL_ACCESS;
    return out;
}

bool parse_sddl(std::u16string_view sddl, AccessRule &rule)
{
    rule = AccessRule{};
    rule.present = true;
    if (sddl.substr(0, 2) != u"D:")
        return false;
    size_t pos = 2;
    // Flags of the DACL (P protected, AI auto-inherited): accepted and ignored.
    while (pos < sddl.size() && sddl[pos] != u'(') {
        char16_t c = sddl[pos];
        if (c != u'P' && c != u'A' && c != u'I' && c != u'R')
            return false;
        pos++;
    }
    while (pos < sddl.size()) {
        if (sddl[pos] != u'(')
            return false;
        size_t end = sddl.find(u')', pos);
        if (end == std::u16string_view::npos)
            return false;
        std::u16string_view ace = sddl.substr(pos + 1, end - pos - 1);
        // type;flags;rights;object guid;inherit object guid;trustee
        std::u16string_view fields[6];
        size_t start = 0;
        for (int i = 0; i < 6; i++) {
            size_t semi = i < 5 ? ace.find(u';', start) : ace.size();
            if (semi == std::u16string_view::npos)
                return false;
            fields[i] = ace.substr(start, semi - start);
            start = semi + 1;
        }
        if (start != ace.size() + 1)
            return false;
        if (fields[0] != u"A")
            return false; // only allow entries are understood
        ACCESS_MASK mask;
        if (!parse_rights(fields[2], mask))
            return false;
        std::u16string_view who = fields[5];
        if (who == u"SY")
            rule.system |= mask;
        else if (who == u"BA")
            rule.admins |= mask;
        else if (who == u"WD" || who == u"AU" || who == u"BU" || who == u"IU")
            rule.everyone |= mask;
        else if (who == u"RC" || who == u"AN" || who == u"NS" || who == u"LS")
            ; // never a user caller here
        else
            return false;
        pos = end + 1;
    }
    return true;
}

bool access_granted(const AccessRule &rule, bool administrator, ACCESS_MASK desired)
{
    if (!rule.present)
        return true;
    ACCESS_MASK granted = map_generic_file_rights(rule.everyone);
    if (administrator)
        granted |= map_generic_file_rights(rule.admins);
    ACCESS_MASK wanted = map_generic_file_rights(desired) & ~SYNCHRONIZE;
    granted &= ~SYNCHRONIZE;
    // Opening with no rights at all still needs an entry for the caller.
    if (wanted == 0)
        return granted != 0;
    return (wanted & ~granted) == 0;
}

} // namespace qv::io
