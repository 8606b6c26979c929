// GUID text form and the ids of the interfaces this layer declares.
#include "qvcom/guid.h"

#include "qvcom/oaidl.h"
#include "qvcom/ocidl.h"

#include <string_view>

// Defines the interface ids and converts GUIDs to and from the braced 8-4-4-4-12 hex form.
// CLSIDFromString walks the text with one cursor that the parsing helpers advance, and accepts
// either letter case. StringFromGUID2 writes the same layout in upper case, so its output parses
// back to the same value.
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo = {
    0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
const IID IID_IProvideClassInfo2 = {
    0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

namespace
{

constexpr std::u16string_view kHexUpper = u"0123456789ABCDEF";
constexpr std::u16string_view kHexLower = u"0123456789abcdef";

// Reads `digits` hex digits at `*text`, advancing it; false on a non-digit
// (including the terminating NUL, so reading never passes the string's end).
bool read_hex(LPCOLESTR &text, int digits, uint64_t &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        // The index in the table is the digit's value: 'A' and 'a' both give 10, so "1F" becomes 1
        // << 4 | 15 = 31.
        size_t d = kHexUpper.find(*text);
        if (d == std::u16string_view::npos)
            d = kHexLower.find(*text);
        if (*text == 0 || d == std::u16string_view::npos)
            return false;
        value = value << 4 | d;
        ++text;
    }
    return true;
}

// Moves past `c` only on a match; on a mismatch the cursor stays put.
bool expect(LPCOLESTR &text, OLECHAR c)
{
    if (*text != c)
        return false;
    ++text;
    return true;
}

// May leave `guid` partly filled when it fails, so the caller parses into a local.
bool parse(LPCOLESTR text, GUID &guid)
{
    uint64_t v = 0;
    if (!expect(text, u'{') || !read_hex(text, 8, v))
        return false;
    guid.Data1 = static_cast<uint32_t>(v);
    if (!expect(text, u'-') || !read_hex(text, 4, v))
        return false;
    guid.Data2 = static_cast<uint16_t>(v);
    if (!expect(text, u'-') || !read_hex(text, 4, v))
        return false;
    guid.Data3 = static_cast<uint16_t>(v);
    if (!expect(text, u'-'))
        return false;
    for (int i = 0; i < 8; ++i) {
        // The fourth dash falls after two bytes of Data4, splitting it into 4 and 12 digits.
        if (i == 2 && !expect(text, u'-'))
            return false;
        if (!read_hex(text, 2, v))
            return false;
        guid.Data4[i] = static_cast<uint8_t>(v);
    }
    // Text after the closing brace is refused too.
    return expect(text, u'}') && *text == 0;
}

} // namespace

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid)
{
    if (text == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    GUID guid{};
    if (!parse(text, guid)) {
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    *clsid = guid;
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size)
{
    // 32 hex digits, 4 dashes and 2 braces make 38 characters; the terminating NUL is the 39th.
    constexpr int kChars = 39;
    if (text == nullptr || size < kChars)
        return 0;
    int at = 0;
    auto put = [&](uint64_t value, int digits) {
        // Highest digit first: 0x2F with 2 digits writes '2', then 'F'. Leading zeros are kept.
        for (int i = digits - 1; i >= 0; --i)
            text[at++] = kHexUpper[(value >> (4 * i)) & 0xF];
    };
    text[at++] = u'{';
    put(guid.Data1, 8);
    text[at++] = u'-';
    put(guid.Data2, 4);
    text[at++] = u'-';
    put(guid.Data3, 4);
    text[at++] = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            text[at++] = u'-';
        put(guid.Data4[i], 2);
    }
    text[at++] = u'}';
    text[at++] = 0;
    // The count returned is 39 and includes the NUL; 0 means nothing was written.
    return at;
}
