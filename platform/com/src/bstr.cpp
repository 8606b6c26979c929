// BSTR: [pad][uint32 byte length][units][NUL]. The string pointer follows the
// length; the pad keeps the units 8-byte aligned.
#include "qvcom/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kHeader = 8;
// Keeps the byte length (and header plus terminator) within 32 bits.
constexpr uint32_t kMaxUnits = (UINT32_MAX - kHeader - sizeof(OLECHAR)) / sizeof(OLECHAR) / 2;

unsigned char *block_of(BSTR text)
{
    return reinterpret_cast<unsigned char *>(text) - kHeader;
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR *text, uint32_t length)
{
    if (length > kMaxUnits)
        return nullptr;
    size_t bytes = size_t{length} * sizeof(OLECHAR);
    auto *block = static_cast<unsigned char *>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
    if (block == nullptr)
        return nullptr;
    uint32_t byteLength = static_cast<uint32_t>(bytes);
    std::memcpy(block + kHeader - sizeof byteLength, &byteLength, sizeof byteLength);
    auto *units = reinterpret_cast<OLECHAR *>(block + kHeader);
    if (text != nullptr)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = 0;
    return units;
}

BSTR SysAllocString(const OLECHAR *text)
{
    if (text == nullptr)
        return nullptr;
    uint32_t length = 0;
    while (text[length] != 0)
        ++length;
    return SysAllocStringLen(text, length);
}

uint32_t SysStringLen(BSTR text)
{
    if (text == nullptr)
        return 0;
    uint32_t byteLength = 0;
    std::memcpy(&byteLength, block_of(text) + kHeader - sizeof byteLength, sizeof byteLength);
    return byteLength / sizeof(OLECHAR);
}

void SysFreeString(BSTR text)
{
    if (text != nullptr)
        std::free(block_of(text));
}
