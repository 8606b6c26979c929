// Texts and WWPN forms shared by every user of the client API.
#include "qv/san/client.h"
#include "qv/san/fabric.h"

#include <cctype>
#include <cstdio>

namespace qv::san
{

// Writes the most significant byte first, in lower case: 0x5006016000000312 becomes
// "50:06:01:60:00:00:03:12". That is 23 characters, so the buffer of 24 just holds the terminating
// null. parse_wwpn accepts this form.
std::string format_wwpn(Wwpn wwpn)
{
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>(wwpn >> 56) & 0xFF, static_cast<unsigned>(wwpn >> 48) & 0xFF,
                  static_cast<unsigned>(wwpn >> 40) & 0xFF, static_cast<unsigned>(wwpn >> 32) & 0xFF,
                  static_cast<unsigned>(wwpn >> 24) & 0xFF, static_cast<unsigned>(wwpn >> 16) & 0xFF,
                  static_cast<unsigned>(wwpn >> 8) & 0xFF, static_cast<unsigned>(wwpn) & 0xFF);
    return text;
}

// Takes digits in either case and builds the value from the left, four bits at a time. On failure
// it returns false and leaves out untouched, so a caller's earlier value survives.
bool parse_wwpn(std::string_view text, Wwpn &out)
{
    // Either 16 hex digits, or 8 pairs joined by colons.
    bool colons = text.size() == 23;
    if (!colons && text.size() != 16)
        return false;
    Wwpn value = 0;
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // In the 23-character form, indexes 2, 5 and so on up to 20 must be colons. These seven
        // leave exactly 16 digits.
        if (colons && i % 3 == 2) {
            if (c != ':')
                return false;
            continue;
        }
        // The cast matters because the ctype functions are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        value = value << 4 | static_cast<Wwpn>(v);
        ++digits;
    }
    if (digits != 16)
        return false;
    out = value;
    return true;
}

// Returns string literals, so the caller never frees them. A value outside the enumerators falls
// past the switch to "unknown".
const char *transport_name(Transport transport)
{
    switch (transport) {
    case Transport::Delivered:
        return "delivered";
    case Transport::SelectionTimeout:
        return "selection time-out";
    case Transport::LinkDown:
        return "link down";
    case Transport::CommandTimeout:
        return "command time-out";
    case Transport::Aborted:
        return "aborted";
    case Transport::FabricDown:
        return "fabric down";
    case Transport::BadRequest:
        return "bad request";
    }
    return "unknown";
}

// Works as transport_name does, with the same fallback for unlisted values.
const char *ownership_name(Ownership ownership)
{
    switch (ownership) {
    case Ownership::ActiveActive:
        return "active-active";
    case Ownership::ActivePassive:
        return "active-passive";
    case Ownership::Alua:
        return "alua";
    }
    return "unknown";
}

} // namespace qv::san
