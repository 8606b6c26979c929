// Local memory, the computer name, the administrator test and the string
// conversions.
#include "qv/registry.h"
#include "qv/regstring.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/shlobj.h"
#include "qvwin/stringapiset.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Provides a few base system calls on top of the C library, the registry and the process's
// effective user. Both computer name calls read the active name through one helper and differ in
// encoding, in the error for a short buffer and in the name formats they know. MultiByteToWideChar
// treats the code pages it accepts alike, as UTF-8: it decodes the whole input into a temporary
// string first and only then looks at the caller's buffer.
extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    if (flags & ~UINT(LMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A block of 0 bytes is still a distinct block, as the system hands out.
    void *block =
        (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!block)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

extern "C" HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

namespace
{

// The machine's active computer name; false (last error set) without one.
bool active_computer_name(std::string &name)
{
    std::shared_ptr<qv::reg::Registry> reg;
    if (qv::reg::Registry::local(reg) != qv::reg::Status::ok ||
        reg->get_string("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\"
                        "ActiveComputerName",
                        "ComputerName", name) != qv::reg::Status::ok) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace

extern "C" BOOL GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    if (!active_computer_name(name))
        return FALSE;
    // The size counts the NUL on failure but not on success: a name of 5 characters needs *size of
    // at least 6, and the call then reports 5.
    if (!buffer || *size <= name.size()) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

extern "C" BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size)
{
    if (!size || format < ComputerNameNetBIOS || format > ComputerNamePhysicalDnsFullyQualified) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    if (!active_computer_name(name))
        return FALSE;
    // A machine of the simulation has no DNS domain: its host names are its
    // computer name, and its domain is empty.
    if (format == ComputerNameDnsDomain || format == ComputerNamePhysicalDnsDomain)
        name.clear();
    std::u16string wide = qv::reg::to_utf16(name);
    // Sizes here are UTF-16 units, not bytes. An empty domain name still needs room for its NUL,
    // so it asks for 1 and reports 0 on success.
    if (!buffer || *size <= wide.size()) {
        *size = static_cast<DWORD>(wide.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * 2);
    *size = static_cast<DWORD>(wide.size());
    return TRUE;
}

extern "C" BOOL IsUserAnAdmin(void)
{
    return ::geteuid() == 0;
}

namespace
{

// Decodes one UTF-8 sequence at text[i]; false for a malformed one (i then
// steps over one byte).
bool decode_utf8(const unsigned char *text, size_t n, size_t &i, uint32_t &c)
{
    unsigned char b = text[i];
    // The lead byte's high bits give the length; a continuation byte or an invalid lead gives 0.
    // For E2 82 AC the length is 3, the lead leaves 2, and the two following bytes make it 0x82
    // and then 0x20AC.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) {
        ++i;
        return false;
    }
    c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        c = (c << 6) | (text[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, below the 0x80
    // that a 2-byte sequence must reach. Surrogates and values above 0x10FFFF are malformed too.
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

} // namespace

extern "C" int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                                   int wideCount)
{
    if (!text || (codePage != CP_ACP && codePage != CP_OEMCP && codePage != CP_THREAD_ACP && codePage != CP_UTF8) ||
        count == 0 ||
        wideCount < 0 || (wideCount > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative count takes the terminating NUL in, so the result is terminated and its length
    // counts the NUL. With an explicit count the output ends in a NUL only if the input did.
    size_t n = count < 0 ? std::strlen(text) + 1 : static_cast<size_t>(count);
    std::u16string out;
    auto bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        uint32_t c = 0;
        // A failed decode moves i by one byte, so the loop still ends and each rejected byte
        // yields its own U+FFFD.
        if (!decode_utf8(bytes, n, i, c)) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFD;
        }
        // A code point beyond the 16-bit range becomes a surrogate pair: 0x1F600 leaves 0xF600,
        // which gives 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    if (wideCount == 0)
        return static_cast<int>(out.size());
    // Nothing is written to a buffer that is too short, because the whole result is measured
    // before the copy.
    if (out.size() > static_cast<size_t>(wideCount)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
}
