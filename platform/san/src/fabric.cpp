// fabric.json: parsing, checking, writing, and the lookups every user of a
// topology needs.
#include "qv/san/fabric.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace qv::san
{
namespace
{

using nlohmann::json;
namespace fs = std::filesystem;

// The first problem found, with the place it was found at.
struct ParseError {
    // Shaped as "place: problem", for example "arrays[0].luns: must be an array". parse_topology
    // catches it and copies the text into its error argument.
    std::string text;
};

// Throwing lets the nested parsers return plain values instead of passing a status up through each
// level. Since it never returns, number_of and controller_of can end with a call to it and need no
// return after it.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw ParseError{where + ": " + what};
}

// A value that is not an object also ends up as a missing key, because find() on any other JSON
// type gives end(). Callers can therefore pass array elements without testing their type first.
// The reference points into the document and lives as long as it does.
const json &member(const json &object, const char *key, const std::string &where)
{
    auto it = object.find(key);
    if (it == object.end())
        fail(where, std::string("missing \"") + key + "\"");
    return *it;
}

// With required false an absent key gives an empty string, which callers take as "use the
// default". A key written as "" looks the same to them. A key that is present with another type is
// refused even when it is optional.
std::string text_of(const json &object, const char *key, const std::string &where, bool required = true)
{
    auto it = object.find(key);
    if (it == object.end()) {
        if (required)
            fail(where, std::string("missing \"") + key + "\"");
        return {};
    }
    if (!it->is_string())
        fail(where + "." + key, "must be a string");
    return it->get<std::string>();
}

// Takes a non-negative JSON integer or a string in hexadecimal with a 0x prefix, since JSON has no
// hexadecimal numbers. "0x1F" gives 1, then 1 << 4 | 15 = 31. A decimal string such as "31", a
// fraction such as 3.0 and a bare "0x" are refused.
uint64_t number_of(const json &value, const std::string &where)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            uint64_t v = 0;
            // Four bits are shifted in per digit, so v must have its top four bits clear before
            // each step or the shift would lose them. Leading zeros are harmless, and sixteen F
            // digits still fit.
            for (size_t i = 2; i < s.size(); ++i) {
                if (!std::isxdigit(static_cast<unsigned char>(s[i])) || v >> 60)
                    fail(where, "\"" + s + "\" is not a number");
                v = v << 4 | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(s[i]))
                                                       ? s[i] - '0'
                                                       : std::tolower(s[i]) - 'a' + 10);
            }
            return v;
        }
    }
    fail(where, "must be a non-negative number");
}

// Printable ASCII alone, from space to '~'. The unsigned char parameter matters: as a signed char,
// a byte above 0x7F would be negative. An empty string passes, so callers that need text test for
// that themselves.
bool printable(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// The limit counts bytes, which here are the same as characters because printable() admits only
// ASCII. LUN names are checked with a limit of 64 and host names with 15 instead of the default.
void check_name(const std::string &name, const std::string &where, size_t max = 32)
{
    if (name.empty() || name.size() > max || !printable(name))
        fail(where, "\"" + name + "\" is not a name (1 to " + std::to_string(max) + " printable characters)");
}

Wwpn wwpn_of(const json &object, const std::string &where)
{
    std::string text = text_of(object, "wwpn", where);
    Wwpn w = 0;
    // Zero is refused because Topology::resolve_port returns 0 for "no such port"; a port with
    // that WWPN could not be told from a failed lookup.
    if (!parse_wwpn(text, w) || w == 0)
        fail(where + ".wwpn", "\"" + text + "\" is not a WWPN (xx:xx:xx:xx:xx:xx:xx:xx)");
    return w;
}

// Shared by array controllers and host adapters. Uniqueness is not checked here, since one list
// cannot know about the others; parse_topology does it across the whole fabric with add_port.
std::vector<PortConfig> ports_of(const json &object, const std::string &where)
{
    const json &list = member(object, "ports", where);
    if (!list.is_array() || list.empty())
        fail(where + ".ports", "must be a non-empty array");
    std::vector<PortConfig> ports;
    for (size_t i = 0; i < list.size(); ++i) {
        std::string at = where + ".ports[" + std::to_string(i) + "]";
        PortConfig port;
        port.name = text_of(list[i], "name", at);
        check_name(port.name, at + ".name");
        port.wwpn = wwpn_of(list[i], at);
        ports.push_back(port);
    }
    return ports;
}

// v is left as it was when c is not a hexadecimal digit. Both letter cases are accepted, while
// hex_text writes lower case, so an identifier may change case when it is read and saved again.
bool hex_value(char c, uint8_t &v)
{
    if (c >= '0' && c <= '9')
        v = static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        v = static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        v = static_cast<uint8_t>(c - 'A' + 10);
    else
        return false;
    return true;
}

// Writes two digits per byte, high half first, so byte 0x6A becomes "6a". The fixed width lets
// parse_topology compare identifiers as strings and gives the 32 digits that array_of expects for
// "naa".
std::string hex_text(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Accepts a controller's name or its index from 0, so with controllers SPA and SPB both "SPB" and
// 1 give 1. A string is compared with names alone: "1" is not taken as an index. The array's
// controllers must already be filled in.
uint32_t controller_of(const json &value, const ArrayConfig &array, const std::string &where)
{
    if (value.is_string()) {
        for (size_t c = 0; c < array.controllers.size(); ++c)
            if (array.controllers[c].name == value.get<std::string>())
                return static_cast<uint32_t>(c);
    } else if (value.is_number_integer() && value.get<int64_t>() >= 0 &&
               static_cast<size_t>(value.get<int64_t>()) < array.controllers.size()) {
        return static_cast<uint32_t>(value.get<int64_t>());
    }
    fail(where, "names no controller of the array");
}

// The families of the other array modules: their defaults and serials.
// False for a name that is no family.
bool check_other_family(ArrayConfig &array, const std::string &where)
{
    // One row per family: its name in fabric.json, the vendor, the default model and microcode,
    // and the longest serial accepted. A new row also needs its name in the message at the end of
    // check_family.
    struct Family {
        const char *name, *vendor, *model, *microcode;
        size_t serialMax;
    };
    static const Family families[] = {
        {"malvine", "OXA", "Malvine", "3100", 16},
        {"dorva", "OXA", "Malvine", "5200", 16},
        {"fenquil", "Fenquil", "Garvonix", "2210", 12},
        {"brastovine", "BRASTOVN", "Brastovine Vol", "0100", 16},
        {"netapp", "NETAPP", "LUN C-Mode", "9110", 19},
        {"ibm", "IBM", "2107900", "0001", 7},
        {"hitachi", "HITACHI", "OPEN-V", "4501", 6},
        {"hpxp", "HP", "OPEN-V", "4501", 16},
        {"hphsv", "HP", "HSV110", "3300", 16},
    };
    for (const Family &f : families) {
        // Model and microcode are filled in just when empty, so values from the file survive. The
        // serial has no default and must fit the row's limit: a netapp serial may have 19
        // characters, a hitachi one 6.
        if (array.family != f.name)
            continue;
        // The HSV array names its vendor; the others always answer with theirs.
        if (array.family != "hphsv" || array.vendor.empty())
            array.vendor = f.vendor;
        if (array.model.empty())
            array.model = f.model;
        if (array.microcode.empty())
            array.microcode = f.microcode;
        if (array.serial.empty() || array.serial.size() > f.serialMax || !printable(array.serial))
            fail(where + ".serial",
                 "a serial of this family is 1 to " + std::to_string(f.serialMax) + " printable characters");
        if (array.controllers.size() > 4)
            fail(where + ".controllers", "at most 4 controllers");
        return true;
    }
    return false;
}

// Changes the array as well as checking it: empty fields get the family's defaults. It runs after
// the controllers are read, because their number is limited for several families, and it throws
// through fail() at the first problem.
void check_family(ArrayConfig &array, const std::string &where)
{
    if (array.family == "kalderion") {
        if (array.serial.size() != 12 || !std::all_of(array.serial.begin(), array.serial.end(),
                                                      [](unsigned char c) { return std::isxdigit(c) != 0; }))
            fail(where + ".serial", "a Kalderion serial is 12 hexadecimal digits");
        if (array.controllers.size() > 16)
            fail(where + ".controllers", "a Kalderion array has at most 16 directors");
        if (array.model.empty())
            array.model = "KALDERION";
        if (array.microcode.empty())
            array.microcode = "5977.0691";
    } else if (array.family == "qrt") {
        if (array.serial.empty() || array.serial.size() > 16 || !printable(array.serial))
            fail(where + ".serial", "a QRT serial is 1 to 16 printable characters");
        if (array.controllers.size() != 2)
            fail(where + ".controllers", "a QRT array has two storage processors");
        if (array.model.empty())
            array.model = "RAID 5";
        if (array.microcode.empty())
            array.microcode = "0430";
    } else if (array.family == "generic") {
        if (array.vendor.empty())
            array.vendor = "QVSIM";
        if (array.model.empty())
            array.model = "VDISK";
        if (array.microcode.empty())
            array.microcode = "0001";
        if (array.serial.empty() || array.serial.size() > 32 || !printable(array.serial))
            fail(where + ".serial", "a serial is 1 to 32 printable characters");
    } else if (!check_other_family(array, where)) {
        fail(where + ".family", "\"" + array.family +
                                    "\" is not a family (kalderion, qrt, generic, malvine, dorva, fenquil, "
                                    "brastovine, netapp, ibm, hitachi, hpxp, hphsv)");
    }
    // These limits apply to all families and come last, so that they test the defaults as well as
    // values from the file. An empty vendor passes, but microcode needs at least four characters,
    // so a family without a default for it would fail here.
    if (array.vendor.size() > 8 || !printable(array.vendor))
        fail(where + ".vendor", "at most 8 printable characters");
    if (array.model.size() > 16 || !printable(array.model))
        fail(where + ".model", "at most 16 printable characters");
    if (array.microcode.size() < 4 || array.microcode.size() > 16 || !printable(array.microcode))
        fail(where + ".microcode", "4 to 16 printable characters");
}

// Reads one array in an order that later steps rely on: name and serial go into derive_naa,
// controllers must be there before owners can be looked up, and LUN numbers must be known before
// masking refers to them. Checks that span several arrays or need the hosts are left to
// parse_topology.
ArrayConfig array_of(const json &a, const std::string &where)
{
    ArrayConfig array;
    array.name = text_of(a, "name", where);
    check_name(array.name, where + ".name");
    array.family = text_of(a, "family", where);
    array.serial = text_of(a, "serial", where);
    array.vendor = text_of(a, "vendor", where, false);
    array.model = text_of(a, "model", where, false);
    array.microcode = text_of(a, "microcode", where, false);
    std::string ownership = text_of(a, "ownership", where, false);
    // The default depends on the family: active-passive for qrt, active-active for all others.
    // Alua has to be asked for by name.
    if (ownership.empty())
        ownership = array.family == "qrt" ? "active-passive" : "active-active";
    if (ownership == "active-active")
        array.ownership = Ownership::ActiveActive;
    else if (ownership == "active-passive")
        array.ownership = Ownership::ActivePassive;
    else if (ownership == "alua")
        array.ownership = Ownership::Alua;
    else
        fail(where + ".ownership", "\"" + ownership + "\" is not active-active, active-passive or alua");

    const json &controllers = member(a, "controllers", where);
    if (!controllers.is_array() || controllers.empty())
        fail(where + ".controllers", "must be a non-empty array");
    for (size_t c = 0; c < controllers.size(); ++c) {
        std::string at = where + ".controllers[" + std::to_string(c) + "]";
        ControllerConfig controller;
        controller.name = text_of(controllers[c], "name", at);
        check_name(controller.name, at + ".name");
        controller.ports = ports_of(controllers[c], at);
        if (controller.ports.size() > 255)
            fail(at + ".ports", "at most 255 ports per controller");
        array.controllers.push_back(std::move(controller));
    }
    // Must follow the controller loop, since it counts array.controllers, and come before the
    // return so that the model and microcode defaults are in place for callers.
    check_family(array, where);

    if (auto it = a.find("gatekeeperDevnum"); it != a.end())
        array.gatekeeperDevnum = static_cast<uint32_t>(number_of(*it, where + ".gatekeeperDevnum"));
    if (array.gatekeeperDevnum > 0xFFFF)
        fail(where + ".gatekeeperDevnum", "at most 0xFFFF");
    if (auto it = a.find("switches"); it != a.end()) {
        // The value stays 64 bits wide until it has been compared with the limit. Narrowed first,
        // 256 would become 0 and pass as a byte.
        uint64_t v = number_of(*it, where + ".switches");
        if (v > 0xFF)
            fail(where + ".switches", "a byte");
        array.switches = static_cast<uint8_t>(v);
    }
    if (auto it = a.find("hostTable"); it != a.end()) {
        uint64_t v = number_of(*it, where + ".hostTable");
        if (v > 0xFFFF)
            fail(where + ".hostTable", "at most 65535 hosts");
        array.hostTable = static_cast<uint32_t>(v);
    }
    if (auto it = a.find("aaqMoreData"); it != a.end()) {
        if (!it->is_boolean())
            fail(where + ".aaqMoreData", "true or false");
        array.aaqMoreData = it->get<bool>();
    }
    if (auto it = a.find("lunState"); it != a.end()) {
        uint64_t v = number_of(*it, where + ".lunState");
        if (v > 0xFF)
            fail(where + ".lunState", "a byte");
        array.lunStateCode = static_cast<uint8_t>(v);
    }
    if (auto it = a.find("transitionReads"); it != a.end()) {
        uint64_t v = number_of(*it, where + ".transitionReads");
        if (v > 1000)
            fail(where + ".transitionReads", "at most 1000");
        array.transitionReads = static_cast<uint32_t>(v);
    }
    if (auto it = a.find("pnt"); it != a.end()) {
        // The names keep their order from the file, and an empty name or a repeated one is
        // accepted. The length limit of 32 counts bytes, not characters.
        if (!it->is_array() || it->size() > 255)
            fail(where + ".pnt", "must be an array of at most 255 process names");
        for (size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string() || (*it)[i].get<std::string>().size() > 32)
                fail(where + ".pnt[" + std::to_string(i) + "]", "a process name of at most 32 characters");
            array.pnt.push_back((*it)[i].get<std::string>());
        }
    }

    const json &luns = member(a, "luns", where);
    if (!luns.is_array())
        fail(where + ".luns", "must be an array");
    // Both sets cover this array alone, so two arrays may each have a LUN 0 with device number
    // 0x100. The set of LUN numbers is used again further down to check masking.
    std::set<uint32_t> numbers, devnums;
    for (size_t i = 0; i < luns.size(); ++i) {
        std::string at = where + ".luns[" + std::to_string(i) + "]";
        const json &l = luns[i];
        LunConfig lun;
        uint64_t number = number_of(member(l, "lun", at), at + ".lun");
        if (number >= 16384)
            fail(at + ".lun", "LUN numbers are 0 to 16383");
        lun.lun = static_cast<uint32_t>(number);
        if (!numbers.insert(lun.lun).second)
            fail(at + ".lun", "LUN " + std::to_string(lun.lun) + " is listed twice");
        lun.name = text_of(l, "name", at, false);
        // The default for LUN 3 of array "qrt1" is "qrt1-lun3". An array name has at most 32
        // characters and a LUN number at most 5, so the default fits the limit of 64.
        if (lun.name.empty())
            lun.name = array.name + "-lun" + std::to_string(lun.lun);
        check_name(lun.name, at + ".name", 64);
        if (auto it = l.find("blockSize"); it != l.end())
            lun.blockSize = static_cast<uint32_t>(number_of(*it, at + ".blockSize"));
        if (lun.blockSize != 512 && lun.blockSize != 4096)
            fail(at + ".blockSize", "512 or 4096");
        const json &size = member(l, "size", at);
        // A string may carry a unit and goes through parse_size; a JSON number is a count of
        // bytes. "256MiB" and 268435456 therefore mean the same size.
        if (size.is_string()) {
            if (!parse_size(size.get<std::string>(), lun.sizeBytes))
                fail(at + ".size", "\"" + size.get<std::string>() + "\" is not a size (such as 256MiB)");
        } else {
            lun.sizeBytes = number_of(size, at + ".size");
        }
        // The block size was limited to 512 or 4096 above, so the division cannot be by zero. With
        // 512-byte blocks 1024 passes and 1000 is refused. The upper limit, 1 << 50, is itself
        // allowed.
        if (lun.sizeBytes == 0 || lun.sizeBytes % lun.blockSize || lun.sizeBytes > (uint64_t(1) << 50))
            fail(at + ".size", "a positive multiple of the block size, at most 1 PiB");
        std::string naa = text_of(l, "naa", at, false);
        if (naa.empty()) {
            lun.naa = derive_naa(array, lun.lun);
        } else {
            // The length is tested first so that the index 2 * k + 1, at most 31, stays inside the
            // string. The loop stops at the first bad digit. hi and lo start at 0 because
            // hex_value does not set them when it fails.
            bool ok = naa.size() == 32;
            for (size_t k = 0; ok && k < 16; ++k) {
                uint8_t hi = 0, lo = 0;
                ok = hex_value(naa[2 * k], hi) && hex_value(naa[2 * k + 1], lo);
                lun.naa[k] = static_cast<uint8_t>(hi << 4 | lo);
            }
            // The upper half of the first byte is the NAA type, so "6a51..." passes and "50..." is
            // refused. Identifiers from derive_naa start with 0x6A and pass when a saved file is
            // read back.
            if (!ok || (lun.naa[0] >> 4) != 6)
                fail(at + ".naa", "a NAA 6 identifier of 32 hexadecimal digits");
        }
        // LUN 2 gets 0x102. The highest LUN, 16383, gets 0x40FF, so the default stays within the
        // limit of 0xFFFF.
        lun.devnum = lun.lun + 0x100;
        if (auto it = l.find("devnum"); it != l.end())
            lun.devnum = static_cast<uint32_t>(number_of(*it, at + ".devnum"));
        if (lun.devnum > 0xFFFF)
            fail(at + ".devnum", "at most 0xFFFF");
        // Defaults take part in this check too: LUN 0 with an explicit devnum of 0x101 collides
        // with LUN 1 if that one has no devnum of its own.
        if (!devnums.insert(lun.devnum).second)
            fail(at + ".devnum", "device number used twice on the array");
        if (auto it = l.find("owner"); it != l.end())
            lun.owner = controller_of(*it, array, at + ".owner");
        // Set from owner first, so a file that gives just "owner" has the LUN start on its default
        // controller. The order of these two lookups matters.
        lun.defaultOwner = lun.owner;
        if (auto it = l.find("defaultOwner"); it != l.end())
            lun.defaultOwner = controller_of(*it, array, at + ".defaultOwner");
        array.luns.push_back(lun);
    }
    if (auto it = a.find("masking"); it != a.end()) {
        if (!it->is_array())
            fail(where + ".masking", "must be an array");
        for (size_t i = 0; i < it->size(); ++i) {
            std::string at = where + ".masking[" + std::to_string(i) + "]";
            MaskingConfig mask;
            mask.host = text_of((*it)[i], "host", at);
            const json &list = member((*it)[i], "luns", at);
            if (!list.is_array())
                fail(at + ".luns", "must be an array of LUN numbers");
            for (size_t k = 0; k < list.size(); ++k) {
                uint32_t n =
                    static_cast<uint32_t>(number_of(list[k], at + ".luns[" + std::to_string(k) + "]"));
                // Masking can name just LUNs defined on this array, which is why the LUN loop has
                // to run first. Whether the host exists is checked later, once the hosts have been
                // read.
                if (!numbers.count(n))
                    fail(at + ".luns[" + std::to_string(k) + "]",
                         "the array has no LUN " + std::to_string(n));
                // Duplicates are refused within one masking entry. The same host may appear in
                // several entries with overlapping LUNs; masked_luns merges those.
                if (std::find(mask.luns.begin(), mask.luns.end(), n) != mask.luns.end())
                    fail(at + ".luns[" + std::to_string(k) + "]",
                         "LUN " + std::to_string(n) + " listed twice");
                mask.luns.push_back(n);
            }
            array.masking.push_back(std::move(mask));
        }
    }
    return array;
}

json ports_json(const std::vector<PortConfig> &ports)
{
    // An explicit array, because a default json value is null and an empty list would be written
    // that way, which the parser's array checks refuse.
    json list = json::array();
    for (const PortConfig &p : ports)
        list.push_back({{"name", p.name}, {"wwpn", format_wwpn(p.wwpn)}});
    return list;
}

} // namespace

// Reads decimal digits followed directly by an optional unit. K and KiB both mean 1024 bytes.
// Units are case-sensitive, and spaces, signs and fractions are refused: "4GiB" works, "4 GiB",
// "4gib" and "1.5G" do not. On failure bytes keeps its old value.
bool parse_size(std::string_view text, uint64_t &bytes)
{
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Tested before the multiplication, so that value * 10 plus any digit up to 9 still fits
        // in 64 bits. Checking afterwards would be too late, since unsigned arithmetic wraps
        // silently.
        if (value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0)
        return false;
    std::string_view unit = text.substr(i);
    int shift = 0;
    if (unit.empty() || unit == "B")
        shift = 0;
    else if (unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (unit == "T" || unit == "TiB")
        shift = 40;
    else
        return false;
    // Keeps the shift from dropping high bits. For TiB the largest count is 2^24 - 1 = 16777215;
    // 16777216T would be 2^64 and is refused.
    if (shift && value > (UINT64_MAX >> shift))
        return false;
    bytes = value << shift;
    return true;
}

// Picks the largest unit that divides the size exactly, so parse_size gives back the same number.
// 3 << 40 becomes "3TiB", 1536 MiB becomes "1536MiB" because it is no whole number of GiB, and
// 1536 bytes become plain "1536". Zero gives "0".
std::string format_size(uint64_t bytes)
{
    static const char *const units[] = {"TiB", "GiB", "MiB", "KiB"};
    static const int shifts[] = {40, 30, 20, 10};
    for (int k = 0; k < 4; ++k) {
        uint64_t unit = uint64_t(1) << shifts[k];
        if (bytes && bytes % unit == 0)
            return std::to_string(bytes / unit) + units[k];
    }
    return std::to_string(bytes);
}

// The result depends on nothing but the array's name, its serial and the LUN number, so it is the
// same on every run. Renaming an array changes the derived identifiers of its LUNs, and with them
// the paths from lun_backing_path.
std::array<uint8_t, 16> derive_naa(const ArrayConfig &array, uint32_t lun)
{
    // NAA 6 (registered extended): a fixed company id, then 36 bits from the
    // array's name and serial, then the LUN number. FNV-1a keeps it stable.
    uint64_t h = 1469598103934665603ull;
    for (char c : array.name + "/" + array.serial) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    std::array<uint8_t, 16> naa{};
    naa[0] = 0x6A;
    naa[1] = 0x51;
    naa[2] = 0x7C;
    // The low half of this byte takes bits 32 to 35 of the hash, and the next four bytes take bits
    // 31 to 0, highest first.
    naa[3] = static_cast<uint8_t>(0x30 | ((h >> 32) & 0x0F));
    for (int k = 0; k < 4; ++k)
        naa[4 + k] = static_cast<uint8_t>(h >> (24 - 8 * k));
    // Shifting binds tighter than ^, so each byte of the hash's upper half is taken first and then
    // mixed with 0x5A.
    for (int k = 0; k < 4; ++k)
        naa[8 + k] = static_cast<uint8_t>(h >> (56 - 8 * k) ^ 0x5A);
    // The LUN number is stored with its high byte first and unhashed: LUN 258 ends in 00 00 01 02.
    // LUNs of one array therefore always get different derived identifiers.
    naa[12] = static_cast<uint8_t>(lun >> 24);
    naa[13] = static_cast<uint8_t>(lun >> 16);
    naa[14] = static_cast<uint8_t>(lun >> 8);
    naa[15] = static_cast<uint8_t>(lun);
    return naa;
}

// Returns true with out replaced, or false with error set and out untouched. It goes from arrays
// to hosts to zones, because masking refers to hosts and zones refer to ports of both. Parsing
// stops at the first problem.
bool parse_topology(std::string_view text, Topology &out, std::string &error)
{
    try {
        json doc = json::parse(text);
        if (!doc.is_object())
            fail("fabric", "must be a JSON object");
        Topology t;
        t.name = text_of(doc, "name", "fabric", false);
        if (t.name.empty())
            t.name = "fabric";
        std::set<Wwpn> wwpns;
        std::set<std::string> portNames, arrayNames, hostNames;
        // One pair of sets serves array ports and host ports alike, so a name or WWPN is unique in
        // the whole fabric. resolve_port, find_target and find_initiator return the first match
        // and rely on that.
        auto add_port = [&](const PortConfig &p, const std::string &at) {
            if (!wwpns.insert(p.wwpn).second)
                fail(at, "WWPN " + format_wwpn(p.wwpn) + " is used twice");
            if (!portNames.insert(p.name).second)
                fail(at, "port name \"" + p.name + "\" is used twice");
        };
        const json &arrays = member(doc, "arrays", "fabric");
        if (!arrays.is_array())
            fail("arrays", "must be an array");
        std::set<std::string> naas;
        for (size_t i = 0; i < arrays.size(); ++i) {
            std::string at = "arrays[" + std::to_string(i) + "]";
            ArrayConfig array = array_of(arrays[i], at);
            if (!arrayNames.insert(array.name).second)
                fail(at + ".name", "array \"" + array.name + "\" is listed twice");
            for (size_t c = 0; c < array.controllers.size(); ++c)
                for (size_t p = 0; p < array.controllers[c].ports.size(); ++p)
                    add_port(array.controllers[c].ports[p],
                             at + ".controllers[" + std::to_string(c) + "].ports[" + std::to_string(p) + "]");
            // The set spans all arrays, so it catches an explicit identifier that equals one on
            // another array as well as two derived ones that collide.
            for (size_t l = 0; l < array.luns.size(); ++l)
                if (!naas.insert(hex_text(array.luns[l].naa.data(), 16)).second)
                    fail(at + ".luns[" + std::to_string(l) + "].naa", "identifier used by another LUN");
            t.arrays.push_back(std::move(array));
        }
        const json &hosts = member(doc, "hosts", "fabric");
        if (!hosts.is_array())
            fail("hosts", "must be an array");
        for (size_t i = 0; i < hosts.size(); ++i) {
            std::string at = "hosts[" + std::to_string(i) + "]";
            HostConfig host;
            host.name = text_of(hosts[i], "name", at);
            check_name(host.name, at + ".name", 15);
            if (!hostNames.insert(host.name).second)
                fail(at + ".name", "host \"" + host.name + "\" is listed twice");
            const json &hbas = member(hosts[i], "hbas", at);
            if (!hbas.is_array())
                fail(at + ".hbas", "must be an array");
            for (size_t h = 0; h < hbas.size(); ++h) {
                std::string hat = at + ".hbas[" + std::to_string(h) + "]";
                HbaConfig hba;
                hba.name = text_of(hbas[h], "name", hat);
                check_name(hba.name, hat + ".name");
                hba.model = text_of(hbas[h], "model", hat, false);
                if (hba.model.empty())
                    hba.model = "QV-FC8";
                // The maker and firmware the adapter reports; absent, the
                // simulator's own.
                for (auto [key, field] :
                     {std::pair{"manufacturer", &hba.manufacturer}, std::pair{"firmware", &hba.firmware}}) {
                    // An absent key leaves the field with the value HbaConfig gave it. A key that
                    // is present but empty is refused, unlike "model", where an empty string
                    // selects the default.
                    if (hbas[h].find(key) == hbas[h].end())
                        continue;
                    *field = text_of(hbas[h], key, hat);
                    if (field->empty() || field->size() > 64 || !printable(*field))
                        fail(hat + "." + key, "1 to 64 printable characters");
                }
                hba.ports = ports_of(hbas[h], hat);
                for (size_t p = 0; p < hba.ports.size(); ++p)
                    add_port(hba.ports[p], hat + ".ports[" + std::to_string(p) + "]");
                host.hbas.push_back(std::move(hba));
            }
            t.hosts.push_back(std::move(host));
        }
        // Waits until all hosts are read, since arrays come first and their masking may name any
        // host. Names must match exactly, including case.
        for (size_t i = 0; i < t.arrays.size(); ++i)
            for (size_t m = 0; m < t.arrays[i].masking.size(); ++m)
                if (!hostNames.count(t.arrays[i].masking[m].host))
                    fail("arrays[" + std::to_string(i) + "].masking[" + std::to_string(m) + "].host",
                         "no host \"" + t.arrays[i].masking[m].host + "\"");
        if (auto it = doc.find("zones"); it != doc.end()) {
            if (!it->is_array())
                fail("zones", "must be an array");
            for (size_t z = 0; z < it->size(); ++z) {
                std::string at = "zones[" + std::to_string(z) + "]";
                ZoneConfig zone;
                zone.name = text_of((*it)[z], "name", at, false);
                const json &members = member((*it)[z], "members", at);
                if (!members.is_array())
                    fail(at + ".members", "must be an array of port names or WWPNs");
                for (size_t k = 0; k < members.size(); ++k) {
                    std::string mat = at + ".members[" + std::to_string(k) + "]";
                    if (!members[k].is_string())
                        fail(mat, "must be a port name or WWPN");
                    // Looks in t, which by now holds all arrays and hosts, so a member must be a
                    // port of this fabric; a well-formed WWPN that belongs to no port is refused.
                    // Names and WWPNs are both stored as WWPNs.
                    Wwpn w = t.resolve_port(members[k].get<std::string>());
                    if (!w)
                        fail(mat, "no port \"" + members[k].get<std::string>() + "\"");
                    zone.members.push_back(w);
                }
                t.zones.push_back(std::move(zone));
            }
        }
        // The topology is built in a local and moved out at the very end, so a failure halfway
        // cannot leave the caller with part of a fabric.
        out = std::move(t);
        return true;
    } catch (const ParseError &e) {
        error = e.text;
    } catch (const json::exception &e) {
        error = std::string("fabric.json: ") + e.what();
    }
    return false;
}

// Writes defaults out in full, so the file shows the values in use. Each LUN's owner and
// defaultOwner must be valid indexes into its array's controllers, because they are written as
// controller names.
std::string topology_to_json(const Topology &t)
{
    json doc;
    doc["name"] = t.name;
    json arrays = json::array();
    for (const ArrayConfig &a : t.arrays) {
        json j;
        j["name"] = a.name;
        j["family"] = a.family;
        j["serial"] = a.serial;
        if (!a.vendor.empty())
            j["vendor"] = a.vendor;
        j["model"] = a.model;
        j["microcode"] = a.microcode;
        j["ownership"] = ownership_name(a.ownership);
        json controllers = json::array();
        for (const ControllerConfig &c : a.controllers)
            controllers.push_back({{"name", c.name}, {"ports", ports_json(c.ports)}});
        j["controllers"] = controllers;
        json luns = json::array();
        for (const LunConfig &l : a.luns) {
            char devnum[16];
            // Written as a hexadecimal string, which number_of accepts: 258 becomes "0x0102".
            std::snprintf(devnum, sizeof devnum, "0x%04X", l.devnum);
            luns.push_back({{"lun", l.lun},
                            {"name", l.name},
                            {"size", format_size(l.sizeBytes)},
                            {"blockSize", l.blockSize},
                            {"naa", hex_text(l.naa.data(), 16)},
                            {"devnum", devnum},
                            {"owner", a.controllers[l.owner].name},
                            {"defaultOwner", a.controllers[l.defaultOwner].name}});
        }
        j["luns"] = luns;
        json masking = json::array();
        for (const MaskingConfig &m : a.masking)
            masking.push_back({{"host", m.host}, {"luns", m.luns}});
        j["masking"] = masking;
        char gk[16];
        std::snprintf(gk, sizeof gk, "0x%04X", a.gatekeeperDevnum);
        j["gatekeeperDevnum"] = gk;
        // The keys from here on depend on the family, and hostTable and aaqMoreData are left out
        // when they are zero or false.
        if (a.family == "kalderion") {
            j["switches"] = a.switches;
            j["pnt"] = a.pnt;
            if (a.hostTable != 0)
                j["hostTable"] = a.hostTable;
        }
        if (a.family == "qrt" && a.aaqMoreData)
            j["aaqMoreData"] = true;
        if (a.family == "malvine" || a.family == "dorva")
            j["lunState"] = a.lunStateCode;
        if (a.family == "hphsv")
            j["transitionReads"] = a.transitionReads;
        arrays.push_back(j);
    }
    doc["arrays"] = arrays;
    json hosts = json::array();
    for (const HostConfig &h : t.hosts) {
        json hbas = json::array();
        for (const HbaConfig &b : h.hbas)
            hbas.push_back({{"name", b.name},
                            {"model", b.model},
                            {"manufacturer", b.manufacturer},
                            {"firmware", b.firmware},
                            {"ports", ports_json(b.ports)}});
        hosts.push_back({{"name", h.name}, {"hbas", hbas}});
    }
    doc["hosts"] = hosts;
    json zones = json::array();
    for (const ZoneConfig &z : t.zones) {
        json members = json::array();
        for (Wwpn w : z.members) {
            std::string name = t.port_name(w);
            // Port names are preferred because they are easier to read; resolve_port turns them
            // back into WWPNs on loading. The WWPN itself is written when no port has it.
            members.push_back(name.empty() ? format_wwpn(w) : name);
        }
        zones.push_back({{"name", z.name}, {"members", members}});
    }
    doc["zones"] = zones;
    return doc.dump(2) + "\n";
}

// Null when no array has that name. The pointer refers to an element of arrays, so adding or
// removing arrays may leave it dangling.
const ArrayConfig *Topology::find_array(std::string_view n) const
{
    for (const ArrayConfig &a : arrays)
        if (a.name == n)
            return &a;
    return nullptr;
}

const HostConfig *Topology::find_host(std::string_view n) const
{
    for (const HostConfig &h : hosts)
        if (h.name == n)
            return &h;
    return nullptr;
}

std::optional<TargetPortRef> Topology::find_target(Wwpn wwpn) const
{
    for (size_t a = 0; a < arrays.size(); ++a) {
        // Numbers the ports from 1 across all controllers of one array and starts again for the
        // next array. With two controllers of two ports each, the first port of the second
        // controller gets 3. Reordering controllers or ports in the file changes these numbers.
        uint16_t relative = 0;
        for (size_t c = 0; c < arrays[a].controllers.size(); ++c)
            for (size_t p = 0; p < arrays[a].controllers[c].ports.size(); ++p) {
                ++relative;
                if (arrays[a].controllers[c].ports[p].wwpn == wwpn)
                    return TargetPortRef{a, c, p, relative};
            }
    }
    return std::nullopt;
}

// Host ports alone are searched, so a target port's WWPN gives nullopt here, just as an
// initiator's does in find_target. The three indexes are positions in hosts, hbas and ports, as
// port_name uses them.
std::optional<InitiatorPortRef> Topology::find_initiator(Wwpn wwpn) const
{
    for (size_t h = 0; h < hosts.size(); ++h)
        for (size_t b = 0; b < hosts[h].hbas.size(); ++b)
            for (size_t p = 0; p < hosts[h].hbas[b].ports.size(); ++p)
                if (hosts[h].hbas[b].ports[p].wwpn == wwpn)
                    return InitiatorPortRef{h, b, p};
    return std::nullopt;
}

// Accepts a port name or any spelling parse_wwpn understands, and searches array ports before host
// ports. Returns 0 when nothing matches, even if the text was a valid WWPN; the parser uses that
// to refuse unknown zone members.
Wwpn Topology::resolve_port(std::string_view nameOrWwpn) const
{
    Wwpn parsed = 0;
    // The flag guards the comparison below: when parsing fails, parsed holds no usable WWPN and
    // just the name may match.
    bool isWwpn = parse_wwpn(nameOrWwpn, parsed);
    for (const ArrayConfig &a : arrays)
        for (const ControllerConfig &c : a.controllers)
            for (const PortConfig &p : c.ports)
                if (p.name == nameOrWwpn || (isWwpn && p.wwpn == parsed))
                    return p.wwpn;
    for (const HostConfig &h : hosts)
        for (const HbaConfig &b : h.hbas)
            for (const PortConfig &p : b.ports)
                if (p.name == nameOrWwpn || (isWwpn && p.wwpn == parsed))
                    return p.wwpn;
    return 0;
}

// An empty string means that no port has this WWPN.
std::string Topology::port_name(Wwpn wwpn) const
{
    if (auto t = find_target(wwpn))
        return arrays[t->array].controllers[t->controller].ports[t->port].name;
    if (auto i = find_initiator(wwpn))
        return hosts[i->host].hbas[i->hba].ports[i->port].name;
    return {};
}

// Both ports must be members of the same zone; being in two different zones is not enough. Without
// zones nothing is zoned, so a fabric file that leaves them out connects no ports.
bool Topology::zoned(Wwpn initiator, Wwpn target) const
{
    for (const ZoneConfig &z : zones) {
        bool hasI = std::find(z.members.begin(), z.members.end(), initiator) != z.members.end();
        if (hasI && std::find(z.members.begin(), z.members.end(), target) != z.members.end())
            return true;
    }
    return false;
}

// Merges all masking entries for the host, drops repeats and sorts by number. Entries listing 2, 0
// and 0, 1 give 0, 1, 2. A host without an entry gets an empty list, not all LUNs.
std::vector<uint32_t> Topology::masked_luns(const ArrayConfig &array, std::string_view host) const
{
    std::vector<uint32_t> out;
    for (const MaskingConfig &m : array.masking)
        if (m.host == host)
            for (uint32_t n : m.luns)
                if (std::find(out.begin(), out.end(), n) == out.end())
                    out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// Goes through the ports rather than the zones, so a target that shares several zones with the
// initiator is listed once. The order is that of arrays, controllers and ports in the topology.
std::vector<Wwpn> Topology::zoned_targets(Wwpn initiator) const
{
    std::vector<Wwpn> out;
    for (const ArrayConfig &a : arrays)
        for (const ControllerConfig &c : a.controllers)
            for (const PortConfig &p : c.ports)
                if (zoned(initiator, p.wwpn))
                    out.push_back(p.wwpn);
    return out;
}

bool load_topology(std::string_view fabricDir, Topology &out, std::string &error)
{
    std::string path = std::string(fabricDir) + "/" + kFabricFile;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!parse_topology(text.str(), out, error)) {
        // Puts the full path in front, so the message tells which fabric directory the faulty file
        // is in. out is unchanged on this path too.
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Writes a new file beside the old one and renames it over, so that a reader finds either the old
// or the new content and a failed write leaves the old file in place. Both names are in one
// directory because a rename cannot cross file systems.
bool save_topology(std::string_view fabricDir, const Topology &topology, std::string &error)
{
    std::string path = std::string(fabricDir) + "/" + kFabricFile;
    std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << topology_to_json(topology);
        // Buffered data may not reach the file until now, so the stream is tested after the flush.
        // The enclosing block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            error = "cannot write " + temp;
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        error = "cannot replace " + path + ": " + ec.message();
        return false;
    }
    return true;
}

// Makes the LUN folder and fabric.json but no backing files. An existing fabric is never
// overwritten; an existing directory without a fabric file is accepted, since create_directories
// takes present folders as success.
bool create_fabric(std::string_view dir, const Topology &topology, std::string &error)
{
    std::error_code ec;
    fs::path root(dir);
    if (fs::exists(root / kFabricFile, ec)) {
        error = (root / kFabricFile).string() + " already exists";
        return false;
    }
    fs::create_directories(root / kLunFolder, ec);
    if (ec) {
        error = "cannot create " + (root / kLunFolder).string() + ": " + ec.message();
        return false;
    }
    // Round-trip through the checker, so a bad topology never lands on disk.
    Topology checked;
    if (!parse_topology(topology_to_json(topology), checked, error))
        return false;
    // Saves the parsed copy instead of the argument, so defaults filled in by the parser are in
    // the file from the start.
    return save_topology(dir, checked, error);
}

// The path depends on the array's name and the LUN's identifier, not on its number or name. A LUN
// can be renumbered and keep its data if "naa" is given in the file, while a changed identifier
// points to a different file.
std::string lun_backing_path(std::string_view fabricDir, const ArrayConfig &array, const LunConfig &lun)
{
    return std::string(fabricDir) + "/" + kLunFolder + "/" + array.name + "-" + hex_text(lun.naa.data(), 16) +
           ".img";
}

} // namespace qv::san
