/*
 * Builds, copies, appends, compares and converts counted strings, whose Length and MaximumLength
 * are byte counts held in a USHORT. Two families of routines differ in ownership: the initialisers
 * only point a string at the caller's text, while the converters can hand out a pool buffer that
 * the matching free routine must release. Inputs pass through the view helpers in comparisons,
 * conversions and number parsing, so a null string or buffer counts as empty there. Routines that
 * write characters add a terminator only when there is room, so callers must rely on Length.
 */
#include "nt/rtlstring.h"

#include "nt/ex.h"
#include "nt/qvk.h"
#include "qv/regstring.h"
#include "rtlstring_pool.h"

#include <cstring>
#include <string>

namespace
{

size_t wide_length(PCWSTR s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Length is in bytes, so it is halved here and an odd last byte is dropped. The view borrows the
// caller's buffer and need not be terminated.
std::u16string_view view(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string_view view(PCANSI_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    return std::string_view(s->Buffer, s->Length);
}

// The number of leading code units of text that fit in max units without
// splitting a surrogate pair.
size_t whole_units(std::u16string_view text, size_t max)
{
    if (max >= text.size())
        return text.size();
    // A high surrogate as the last unit that fits would lose its partner, so the cut moves back
    // one. With "ab" plus a pair and max 3, text[2] is the high half and the result is 2.
    if (max > 0 && text[max - 1] >= 0xD800 && text[max - 1] <= 0xDBFF)
        return max - 1;
    return max;
}

// The number of leading bytes of UTF-8 text that fit in max bytes without
// splitting a character.
size_t whole_bytes(std::string_view text, size_t max)
{
    if (max >= text.size())
        return text.size();
    // text[max] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character. For bytes 61 C3 A9 and max 2, A9 moves the cut to 1, where C3 starts a character
    // and the loop ends.
    while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80)
        --max;
    return max;
}

int digit_value(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    // Larger than any base the parser accepts, so a character that is no digit ends the number.
    return 99;
}

} // namespace

PVOID QvkRtlStringAllocate(SIZE_T Bytes)
{
    return ExAllocatePoolWithTag(PagedPool, Bytes, QvkTag("RtlS"));
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // The text is not copied and must outlive the string. Overlong text is capped silently,
    // leaving space in the USHORT MaximumLength for the terminator.
    size_t bytes = wide_length(SourceString) * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
        bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    if (bytes > MAXUSHORT - 1)
        bytes = MAXUSHORT - 1;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

// BufferSize is in bytes. The buffer itself is not written, so it holds no terminator until a
// later routine stores one.
VOID RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCHAR Buffer, USHORT BufferSize)
{
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = BufferSize;
    UnicodeString->Buffer = Buffer;
}

// Copies as much as fits and reports no truncation; a caller that cares must compare the lengths.
// A null source empties the destination without touching its buffer.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                           : DestinationString->MaximumLength;
    // An odd limit would otherwise leave half a code unit: a MaximumLength of 7 allows at most 6
    // bytes.
    bytes &= ~1;
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// All or nothing: if the text does not fit, the destination stays unchanged. The sum is computed
// in size_t, so it cannot wrap as a USHORT would. An exact fit succeeds without a terminator:
// Length 4 plus 6 bytes fills a MaximumLength of 10.
static NTSTATUS append(PUNICODE_STRING Destination, const WCHAR *source, size_t bytes)
{
    if (bytes == 0)
        return STATUS_SUCCESS;
    if (Destination->Length + bytes > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (!Source)
        return STATUS_SUCCESS;
    return append(Destination, Source, wide_length(Source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (!Source || !Source->Buffer)
        return STATUS_SUCCESS;
    return append(Destination, Source->Buffer, Source->Length & ~1u);
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return qv::reg::upcase(SourceCharacter);
}

// Orders by code unit value, not by locale; when one string is a prefix of the other, the shorter
// sorts first. Callers should use only the sign, since the size is either a code unit difference
// or a length difference.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    std::u16string_view a = view(String1), b = view(String2);
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        if (CaseInSensitive) {
            x = qv::reg::upcase(x);
            y = qv::reg::upcase(y);
        }
        if (x != y)
            return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Upcasing maps one unit to one unit, so strings of different length cannot match even without
    // regard to case.
    if (view(String1).size() != view(String2).size())
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    std::string text;
    // Conversion allocates through the standard library; its exceptions become a status here
    // instead of passing into the caller.
    try {
        text = qv::reg::to_utf8(view(SourceString));
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
    // Keeps the size plus terminator within a USHORT, and applies to caller-supplied buffers too.
    if (text.size() > MAXUSHORT - 1)
        return STATUS_INVALID_PARAMETER_2;
    // The caller owns this buffer and releases it with RtlFreeAnsiString. A failed allocation
    // leaves the destination as it was.
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PCHAR>(QvkRtlStringAllocate(text.size() + 1));
        if (!buffer)
            return STATUS_NO_MEMORY;
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = 0;
        DestinationString->Buffer = buffer;
        DestinationString->Length = static_cast<USHORT>(text.size());
        DestinationString->MaximumLength = static_cast<USHORT>(text.size() + 1);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t room = DestinationString->MaximumLength;
    size_t copy = text.size();
    // One byte is reserved for the terminator: 5 bytes of text in a 5-byte buffer keep at most 4
    // and return STATUS_BUFFER_OVERFLOW. With no room at all, nothing is written and Length
    // becomes 0.
    if (copy + 1 > room) {
        status = STATUS_BUFFER_OVERFLOW;
        copy = room == 0 ? 0 : whole_bytes(text, room - 1);
    }
    if (copy)
        std::memcpy(DestinationString->Buffer, text.data(), copy);
    if (copy < room)
        DestinationString->Buffer[copy] = 0;
    DestinationString->Length = static_cast<USHORT>(copy);
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    std::u16string text;
    try {
        text = qv::reg::to_utf16(view(SourceString));
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PWCHAR>(QvkRtlStringAllocate(bytes + sizeof(WCHAR)));
        if (!buffer)
            return STATUS_NO_MEMORY;
        if (bytes)
            std::memcpy(buffer, text.data(), bytes);
        buffer[text.size()] = 0;
        DestinationString->Buffer = buffer;
        DestinationString->Length = static_cast<USHORT>(bytes);
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Counted in whole units, so a MaximumLength of 7 gives room for 3: two of text and the
    // terminator.
    size_t room = DestinationString->MaximumLength / sizeof(WCHAR);
    size_t copy = text.size();
    if (copy + 1 > room) {
        status = STATUS_BUFFER_OVERFLOW;
        copy = room == 0 ? 0 : whole_units(text, room - 1);
    }
    if (copy)
        std::memcpy(DestinationString->Buffer, text.data(), copy * sizeof(WCHAR));
    if (copy < room)
        DestinationString->Buffer[copy] = 0;
    DestinationString->Length = static_cast<USHORT>(copy * sizeof(WCHAR));
    return status;
}

// Only for buffers that came from the pool, not for strings set up by RtlInitUnicodeString.
// Clearing the fields makes a second call on the same string skip the free.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer)
        ExFreePool(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Parses blanks, an optional sign and then digits up to the first character that is not one, so
// "12ab" in base 10 gives 12. Value is written only on success.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view s = view(String);
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    // Prefixes are recognised only for base 0; with base 16 given, "0x10" stops at the x and
    // yields 0. A leading zero alone does not mean octal: "010" is ten.
    if (Base == 0) {
        Base = 10;
        if (i + 1 < s.size() && s[i] == u'0') {
            WCHAR p = s[i + 1];
            if (p == u'x' || p == u'X')
                Base = 16;
            else if (p == u'o' || p == u'O')
                Base = 8;
            else if (p == u'b' || p == u'B')
                Base = 2;
            if (Base != 10)
                i += 2;
        }
    }
    ULONG result = 0;
    size_t digits = 0;
    for (; i < s.size(); ++i) {
        int d = digit_value(s[i]);
        if (d >= static_cast<int>(Base))
            break;
        // Unsigned arithmetic wraps modulo 2^32 without an error, so "4294967297" gives 1.
        result = result * Base + static_cast<ULONG>(d);
        ++digits;
    }
    // Also rejects a bare sign or a prefix with nothing after it, such as "0x".
    if (digits == 0)
        return STATUS_INVALID_PARAMETER;
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // Base 2 needs the most digits, 32 for a ULONG. They are produced lowest first, so 26 in base
    // 16 is stored as A, 1 and reversed below; the do loop makes zero yield one digit.
    WCHAR digits[33];
    size_t n = 0;
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value);
    size_t bytes = n * sizeof(WCHAR);
    // The terminator is not counted, so an exact fit succeeds without one; on failure String is
    // left unchanged.
    if (bytes > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t k = 0; k < n; ++k)
        String->Buffer[k] = digits[n - 1 - k];
    String->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= String->MaximumLength)
        String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}
