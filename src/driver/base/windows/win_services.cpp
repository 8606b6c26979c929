// Platform services that depend on the Windows layer's state.
#include "win_services.h"

#include <cstring>

#include "kald_id.h"
#include "win_driver.h"

NTSTATUS OxavPlatformGetParametersPath(const WCHAR **out)
{
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    *out = zarvoWinParametersPath.Buffer;
    return *out != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

// A digit of the product revision: 0-9, then A-Z and a-z as 10 to 35.
// Unlike the hexadecimal reading of the volume-id services, a letter past F
// counts, so revisions of later families are not read as 0.
static uint32_t RevisionDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 0;
}

static uint32_t RevisionPair(const unsigned char *inquiry, uint32_t at)
{
    return RevisionDigit(inquiry[at]) * 16 + RevisionDigit(inquiry[at + 1]);
}

int32_t OxsIsVcmDbDevice(const unsigned char *inquiry)
{
    if (inquiry == nullptr || zarvoWinParams.oxavConfigVcmDb != 0)
        return 0;
    const int32_t newFlag = (inquiry[130] >> 1) & 1;
    if (RevisionPair(inquiry, 32) >= 0x59)
        return newFlag;
    if (memcmp(inquiry + 8, "OXA     ", 8) == 0 && memcmp(inquiry + 16, "KOTHLUNZ", 8) == 0 &&
        RevisionPair(inquiry, 34) >= 1)
        return newFlag;
    uint32_t level = 0;
    ZarvoGetKaldMicrocodeLevel(inquiry, &level);
    return level < 0x47 ? (inquiry[109] >> 3) & 1 : newFlag;
}

namespace
{

// One string of a counted multi-string: [at, at + length).
struct Span {
    const WCHAR *at;
    size_t length;
};

// Walks the strings of a counted multi-string, bounded by its length.
template <typename Fn> bool AnyString(const UNICODE_STRING *multi, Fn fn)
{
    size_t total = multi->Length / sizeof(WCHAR);
    for (size_t at = 0; at < total;) {
        size_t length = 0;
        while (at + length < total && multi->Buffer[at + length] != 0)
            length++;
        if (length == 0)
            break;
        if (fn(Span{multi->Buffer + at, length}))
            return true;
        at += length + 1;
    }
    return false;
}

bool Contains(Span haystack, const WCHAR *needle, size_t length)
{
    if (length == 0 || length > haystack.length)
        return false;
    for (size_t start = 0; start + length <= haystack.length; start++) {
        size_t i = 0;
        while (i < length && haystack.at[start + i] == needle[i])
            i++;
        if (i == length)
            return true;
    }
    return false;
}

} // namespace

int32_t ZarvoWinHardwareIdMatch(const UNICODE_STRING *hardwareIds, const UNICODE_STRING *supported)
{
    if (hardwareIds == nullptr || supported == nullptr || hardwareIds->Buffer == nullptr ||
        supported->Buffer == nullptr || hardwareIds->Length == 0 || supported->Length == 0)
        return 0;
    return AnyString(hardwareIds,
                     [&](Span id) {
                         return AnyString(supported, [&](Span entry) {
                             WCHAR pattern[24];
                             size_t length = entry.length < 24 ? entry.length : 24;
                             for (size_t i = 0; i < length; i++)
                                 pattern[i] = entry.at[i] == ' ' ? (WCHAR)'_' : entry.at[i];
                             return Contains(id, pattern, length);
                         });
                     })
               ? 1
               : 0;
}
