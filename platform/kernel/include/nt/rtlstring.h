// Counted-string helpers of the run-time library: UNICODE_STRING (UTF-16,
// lengths in bytes) and ANSI_STRING (narrow text; this system's narrow code
// page is UTF-8). Strings need not be terminated; the helpers terminate a
// destination when it has room for it.
//
// Buffers that a helper allocates (the allocate flag of the conversions, and
// direct string queries of RtlQueryRegistryValues) come from paged pool and are
// released with RtlFreeUnicodeString / RtlFreeAnsiString. Allocating helpers
// run below DISPATCH_LEVEL; the others at any IRQL.
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"

#include <type_traits>

// The longest counted string: lengths are USHORT byte counts kept even.
#define MAXUSHORT 0xFFFF
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// A UNICODE_STRING (or ANSI_STRING) initialiser for a string literal, without
// its terminator in Length: UNICODE_STRING s = RTL_CONSTANT_STRING(u"Parameters");
#define RTL_CONSTANT_STRING(s)                                                                               \
    {                                                                                                        \
        (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s),                                             \
            const_cast<std::remove_const_t<std::remove_reference_t<decltype((s)[0])>> *>(s)                  \
    }

// Points String at Source (terminated, or NULL for an empty string). A source
// longer than a counted string can hold is cut to UNICODE_STRING_MAX_CHARS - 1.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// An empty string over a caller's buffer of BufferSize bytes.
VOID RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCHAR Buffer, USHORT BufferSize);

// Copies as much of Source as Destination's buffer holds (all of it when it
// fits), terminating when there is room. A NULL source empties Destination.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

// Appends a terminated string / a counted string. STATUS_BUFFER_TOO_SMALL (and
// Destination unchanged) when the result would not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// Negative, zero or positive as String1 sorts before, equal to or after
// String2, code unit by code unit (upper-cased when CaseInSensitive), a prefix
// first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Conversions between UTF-16 and narrow (UTF-8) text; the result is
// terminated. With AllocateDestinationString the buffer is allocated (free it
// with RtlFreeAnsiString / RtlFreeUnicodeString); STATUS_NO_MEMORY when that
// fails. Without it, a destination too small gets what fits (whole
// characters, terminated) and STATUS_BUFFER_OVERFLOW. A result longer than a
// counted string can hold is STATUS_INVALID_PARAMETER_2. Unpaired surrogates
// and malformed UTF-8 become U+FFFD.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// Frees a buffer a helper allocated and empties the string.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

// Parses an unsigned number: leading blanks, an optional sign ("-" negates,
// modulo 2^32), digits of Base (2, 8, 10 or 16; 0 reads a "0x", "0o" or "0b"
// prefix, else decimal) up to the first other character. Overflow wraps.
// STATUS_INVALID_PARAMETER for another base or when no digit is found.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// Writes Value in Base (2, 8, 10 or 16, upper-case digits; 0 means 10) into
// String's buffer, terminated when there is room. STATUS_BUFFER_OVERFLOW when
// the digits do not fit, STATUS_INVALID_PARAMETER for another base.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
