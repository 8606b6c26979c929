// Platform services that depend on the Windows layer's state.
#include "win_services.h"

#include "kald_id.h"
#include "win_driver.h"

NTSTATUS OxavPlatformGetParametersPath(const WCHAR **out)
{
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    *out = zarvoWinParametersPath.Buffer;
    return *out != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

int32_t OxsIsVcmDbDevice(const unsigned char *inquiry)
{
    if (inquiry == nullptr || zarvoWinParams.oxavConfigVcmDb != 0)
        return 0;
    return ZarvoIsKaldVcmDbDevice(inquiry) ? 1 : 0;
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
