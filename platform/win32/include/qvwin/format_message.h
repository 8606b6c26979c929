// The system's texts of the Win32 errors this layer sets (FormatMessageA and
// FormatMessageW).
#pragma once

#include "qvwin/wintypes.h"

#include <stdarg.h>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#ifdef __cplusplus
extern "C" {
#endif

// With FORMAT_MESSAGE_FROM_SYSTEM only: the text of `messageId` ending in
// "\r\n", copied into `buffer` of `size` characters, or, with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, into a LocalAlloc block whose address is
// stored at `buffer` (freed with LocalFree; `size` is then the least size).
// Returns the characters stored without the terminator; 0 with
// ERROR_MR_MID_NOT_FOUND for an error without a text, ERROR_INSUFFICIENT_BUFFER
// when the text does not fit, ERROR_INVALID_PARAMETER for another source,
// inserts or a null buffer. The language is ignored: every text is English.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list *arguments);
// The same text in UTF-16; `size` and the result count characters.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list *arguments);

#ifdef __cplusplus
}
#endif
