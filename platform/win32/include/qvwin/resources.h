// Resources of an image: its section ".qvrsrc" (qvwin/resource_format.h),
// which qvrc writes from a resource script. A library loaded as a data file
// is only read: its section is copied and nothing of it runs. A null module
// names the running program.
#pragma once

#include "qvwin/wingdi.h"

typedef struct HRSRC__ *HRSRC;
typedef void *HGLOBAL;

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020

#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)
#define RT_VERSION MAKEINTRESOURCEA(16)

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000
#define LR_LOADTRANSPARENT 0x0020
#define LR_DEFAULTSIZE 0x0040
#define LR_SHARED 0x8000

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_ENGLISH_US 0x01

#ifdef __cplusplus
extern "C" {
#endif

// Flags 0: LoadLibraryA. With LOAD_LIBRARY_AS_DATAFILE (or
// DONT_RESOLVE_DLL_REFERENCES, or LOAD_LIBRARY_AS_IMAGE_RESOURCE) the file
// is read, never run: ERROR_MOD_NOT_FOUND when it is not there,
// ERROR_BAD_EXE_FORMAT when it is no image or its resource section is
// damaged. FreeLibrary frees it.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);

// Null with ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND or
// ERROR_RESOURCE_LANG_NOT_FOUND; a string's id is the string's own (one
// entry a string). Language 0 takes any.
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void *LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// String `id` into `buffer` (at most max - 1 characters and a terminator):
// the characters stored; 0 with ERROR_RESOURCE_NAME_NOT_FOUND. A module
// without a resource section falls back to its exported string table.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int max);

// An icon (the group's image nearest to cx by cy; 0 and LR_DEFAULTSIZE:
// the first image) or a bitmap (LR_LOADTRANSPARENT: the colour of its top
// left pixel becomes transparent). Null with the resource error, or
// ERROR_INVALID_DATA when the picture is damaged.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);

#ifdef __cplusplus
}
#endif

// Makes the dialogs of a module's section known to the dialog host, as
// QvAddDialogResources does for templates a program carries: the count.
int QvAddModuleDialogs(HMODULE module);
// A value of a module's version resource ("FileVersion", "ProductName"):
// FALSE when there is none.
BOOL QvQueryVersionValue(HMODULE module, LPCSTR key, LPSTR value, DWORD size);

#define LoadLibraryEx LoadLibraryExA
#define FindResourceEx FindResourceExA
#define FindResource FindResourceA
#define LoadString LoadStringA
#define LoadImage LoadImageA
#define LoadIcon LoadIconA
