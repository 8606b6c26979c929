// CustomActionData: fields joined by U+0080.
#include "log_format.h"

#include "qvwin/wcautil.h"

#include <cstdlib>
#include <string>

using namespace qvwix;

// Appends by building a new string and letting StrAllocString free the old one, so *data must be
// null or a string from the kit. Writing "ab" and then 7 gives "ab", U+0080, "7". A null value
// counts as an empty field.
extern "C" HRESULT WcaWriteStringToCaData(LPCWSTR value, LPWSTR *data)
{
    if (!data)
        return E_INVALIDARG;
    std::u16string out = *data ? std::u16string(*data) : std::u16string();
    std::u16string field = value ? value : u"";
    if (!out.empty())
        out += WCA_CA_DATA_SEPARATOR;
    out += field;
    return StrAllocString(data, out.c_str(), 0);
}

extern "C" HRESULT WcaWriteIntegerToCaData(int value, LPWSTR *data)
{
    return WcaWriteStringToCaData(to_utf16(std::to_string(value)).c_str(), data);
}

// *data is a cursor into the caller's buffer, so the caller keeps the original pointer for
// freeing. *value must be null or a kit string on entry.
extern "C" HRESULT WcaReadStringFromCaData(LPWSTR *data, LPWSTR *value)
{
    if (!data || !value)
        return E_INVALIDARG;
    if (!*data || !**data)
        return E_NOMOREITEMS;
    LPWSTR p = *data;
    while (*p && *p != WCA_CA_DATA_SEPARATOR)
        ++p;
    std::u16string field(*data, static_cast<size_t>(p - *data));
    // Past the separator; at the end, on the terminator.
    *data = *p ? p + 1 : p;
    return StrAllocString(value, field.c_str(), 0);
}

extern "C" HRESULT WcaReadIntegerFromCaData(LPWSTR *data, int *value)
{
    if (!value)
        return E_INVALIDARG;
    LPWSTR field = nullptr;
    HRESULT hr = WcaReadStringFromCaData(data, &field);
    if (FAILED(hr))
        return hr;
    // The cursor has already moved past this field, even if it is rejected below. The empty test
    // is needed because strtol also ends on the terminator for "".
    std::string text = to_utf8(field);
    ReleaseStr(field);
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end)
        return E_INVALIDARG;
    *value = static_cast<int>(v);
    return S_OK;
}
