/*
 * Turns a product code into the packed form that names its registry key, and reads from that key
 * where the cached copy of the package lies. Bad input and failed lookups both come back as an
 * empty string.
 */
#include "products.h"

#include "qv/registry.h"

#include <cctype>

namespace qvmsi
{

std::string packed_guid(const std::string &guid)
{
    std::string hex;
    if (guid.size() != 38 || guid.front() != '{' || guid.back() != '}')
        return {};
    for (size_t i = 1; i + 1 < guid.size(); ++i) {
        char c = guid[i];
        if (c == '-') {
            if (i != 9 && i != 14 && i != 19 && i != 24)
                return {};
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // With 36 characters inside the braces and dashes allowed at four places, 32 digits also prove
    // that none of the four dashes is missing.
    if (hex.size() != 32)
        return {};
    std::string out(hex.rbegin() + 24, hex.rend());
    out.append(hex.rbegin() + 20, hex.rbegin() + 24);
    out.append(hex.rbegin() + 16, hex.rbegin() + 20);
    for (size_t i = 16; i < 32; i += 2) {
        out += hex[i + 1];
        out += hex[i];
    }
    return out;
}

std::string local_package(const std::string &productCode)
{
    std::string packed = packed_guid(productCode);
    std::shared_ptr<qv::reg::Registry> r;
    std::string path;
    if (packed.empty() || qv::reg::Registry::local(r) != qv::reg::Status::ok ||
        r->get_string(kUserData + "\\Products\\" + packed + "\\InstallProperties", "LocalPackage", path) !=
            qv::reg::Status::ok)
        return {};
    return path;
}

} // namespace qvmsi
