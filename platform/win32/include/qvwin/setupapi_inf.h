// INF files (INF_STYLE_WIN4) and the machine's store of driver packages.
// An INF is read whole when it is opened: sections (names compared without
// case; sections of one name are one), lines of an optional key and
// comma-separated fields, ';' comments, '\' at a line's end joining the next,
// quoted fields ("" a literal quote) and %name% replaced by the [Strings]
// entry of that name (%% a literal '%').
#pragma once

#include "qvwin/guiddef.h"
#include "qvwin/wintypes.h"

typedef void *HINF;
typedef UINT *PUINT;
typedef int *PINT;

typedef struct _INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
} INFCONTEXT, *PINFCONTEXT;

#define INF_STYLE_NONE 0x00000000
#define INF_STYLE_OLDNT 0x00000001
#define INF_STYLE_WIN4 0x00000002

// Media types and copy styles of SetupCopyOEMInf.
#define SPOST_NONE 0
#define SPOST_PATH 1
#define SPOST_URL 2
#define SP_COPY_DELETESOURCE 0x0000001
#define SP_COPY_REPLACEONLY 0x0000002
#define SP_COPY_NOOVERWRITE 0x0000008
#define SP_COPY_OEMINF_CATALOG_ONLY 0x0040000

#define SUOI_FORCEDELETE 0x00000001

#define ERROR_EXPECTED_SECTION_NAME 0xE0000000L
#define ERROR_BAD_SECTION_NAME_LINE 0xE0000001L
#define ERROR_SECTION_NAME_TOO_LONG 0xE0000002L
#define ERROR_GENERAL_SYNTAX 0xE0000003L
#define ERROR_WRONG_INF_STYLE 0xE0000100L
#define ERROR_SECTION_NOT_FOUND 0xE0000101L
#define ERROR_LINE_NOT_FOUND 0xE0000102L
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#define ERROR_CLASS_MISMATCH 0xE0000201L
#define ERROR_INVALID_CLASS 0xE0000206L
#define ERROR_NO_INF 0xE000020AL
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_NOT_DISABLEABLE 0xE0000231L
#define ERROR_NOT_AN_INSTALLED_OEM_INF 0xE000023CL
#define ERROR_INF_IN_USE_BY_DEVICES 0xE000023DL
#define ERROR_DRIVER_PACKAGE_NOT_IN_STORE 0xE0000302L

#define MAX_INF_STRING_LENGTH 4096
#define MAX_INF_SECTION_NAME_LENGTH 255

#ifdef __cplusplus
extern "C" {
#endif

// Opens and reads an INF of a drive path (or a plain name in C:\Windows\INF).
// Only INF_STYLE_WIN4: a [Version] whose Signature is "$Windows NT$",
// "$Chicago$" or "$Windows 95$" (else ERROR_WRONG_INF_STYLE); with `infClass`
// its Class must be that one (ERROR_CLASS_MISMATCH). A syntax error fails
// with its code (ERROR_EXPECTED_SECTION_NAME, ERROR_BAD_SECTION_NAME_LINE,
// ERROR_SECTION_NAME_TOO_LONG, ERROR_GENERAL_SYNTAX) and its line number
// (from 1) in *errorLine. INVALID_HANDLE_VALUE on failure.
HINF SetupOpenInfFileA(PCSTR fileName, PCSTR infClass, DWORD infStyle, PUINT errorLine);
void SetupCloseInfFile(HINF inf);

// The first line of the section (with `key`: the first line of that key);
// ERROR_SECTION_NOT_FOUND, ERROR_LINE_NOT_FOUND.
BOOL SetupFindFirstLineA(HINF inf, PCSTR section, PCSTR key, PINFCONTEXT context);
// The next line of the context's section (ERROR_LINE_NOT_FOUND past the last);
// `in` and `out` may be the same.
BOOL SetupFindNextLine(PINFCONTEXT in, PINFCONTEXT out);
// The next line, from the context's own on, whose key is `key` (any line when null).
BOOL SetupFindNextMatchLineA(PINFCONTEXT in, PCSTR key, PINFCONTEXT out);
BOOL SetupGetLineByIndexA(HINF inf, PCSTR section, DWORD index, PINFCONTEXT context);
// The name of section `index` in the file's order (ERROR_NO_MORE_ITEMS past
// the last); *sizeNeeded counts the terminator.
BOOL SetupEnumInfSectionsA(HINF inf, UINT index, PSTR buffer, UINT size, UINT *sizeNeeded);
// Lines of the section, -1 without it.
LONG SetupGetLineCountA(HINF inf, PCSTR section);
// The line's fields, its key not counted.
DWORD SetupGetFieldCount(PINFCONTEXT context);
// Field `index` (0 the key, from 1 the fields); *requiredSize counts the
// terminator. A short buffer is ERROR_INSUFFICIENT_BUFFER, a field past the
// last ERROR_INVALID_PARAMETER.
BOOL SetupGetStringFieldA(PINFCONTEXT context, DWORD index, PSTR buffer, DWORD size, PDWORD requiredSize);
// A decimal or "0x" hexadecimal field; ERROR_INVALID_DATA when it is not one.
BOOL SetupGetIntField(PINFCONTEXT context, DWORD index, PINT value);
// The line's fields joined by ","; by context or by inf, section and key.
BOOL SetupGetLineTextA(PINFCONTEXT context, HINF inf, PCSTR section, PCSTR key, PSTR buffer, DWORD size,
                       PDWORD requiredSize);

// The models section a [Manufacturer] line names for this machine (AMD64):
// "<models>.NTamd64" when the line lists that decoration, else "<models>".
BOOL SetupDiGetActualModelsSectionA(PINFCONTEXT context, PVOID alternatePlatform, PSTR buffer, DWORD size,
                                    PDWORD requiredSize, PVOID reserved);
// The setup class of an INF: ClassGUID (all zero when it names none) and Class.
BOOL SetupDiGetINFClassA(PCSTR infName, LPGUID classGuid, PSTR className, DWORD size, PDWORD requiredSize);

// Puts a driver package into the machine's store (administrators only,
// ERROR_ACCESS_DENIED): the INF and every file of its [SourceDisksFiles]
// (found beside it, or in the sub-folder a file's line names) into
// C:\Windows\System32\DriverStore\FileRepository\<inf name>_amd64_<hash>\,
// and the INF as C:\Windows\INF\oemN.inf with its oemN.pnf, N the lowest
// free number. A package the store has (byte-identical INF) keeps its oemN
// (ERROR_FILE_EXISTS with SP_COPY_NOOVERWRITE). A missing file or a syntax
// error changes nothing. The OEM file's path goes into `destination`
// (*component points at its file name).
BOOL SetupCopyOEMInfA(PCSTR sourceInf, PCSTR mediaLocation, DWORD mediaType, DWORD copyStyle,
                      PSTR destination, DWORD size, PDWORD requiredSize, PSTR *component);
// Takes oemN.inf (a file name in C:\Windows\INF) out of the store with its
// .pnf and store folder: ERROR_INF_IN_USE_BY_DEVICES while a device's driver
// key names it unless SUOI_FORCEDELETE; ERROR_NOT_AN_INSTALLED_OEM_INF for
// a name that is not an installed OEM INF.
BOOL SetupUninstallOEMInfA(PCSTR infFileName, DWORD flags, PVOID reserved);

#ifdef __cplusplus
}
#endif

#define SetupOpenInfFile SetupOpenInfFileA
#define SetupFindFirstLine SetupFindFirstLineA
#define SetupFindNextMatchLine SetupFindNextMatchLineA
#define SetupGetLineByIndex SetupGetLineByIndexA
#define SetupGetLineCount SetupGetLineCountA
#define SetupGetStringField SetupGetStringFieldA
#define SetupGetLineText SetupGetLineTextA
#define SetupDiGetActualModelsSection SetupDiGetActualModelsSectionA
#define SetupDiGetINFClass SetupDiGetINFClassA
#define SetupCopyOEMInf SetupCopyOEMInfA
#define SetupUninstallOEMInf SetupUninstallOEMInfA
