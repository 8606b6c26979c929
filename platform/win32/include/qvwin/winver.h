// Version information of a file: the fixed record a module's image carries
// (VS_FIXEDFILEINFO, found by its signature). A program or driver of this
// tree stamps one into its image with QV_STAMP_FILE_VERSION.
#pragma once

#include "qvwin/wintypes.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FF_DEBUG 0x00000001u

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The record of an image: file and product version major.minor.build.revision,
// `flags` (VS_FF_DEBUG). Placed once in one source of the image.
#define QV_STAMP_FILE_VERSION(major, minor, build, revision, flags)                                          \
    extern "C" __attribute__((used, aligned(4)))                                                             \
    const VS_FIXEDFILEINFO qvFileVersionRecord = {VS_FFI_SIGNATURE,                                          \
                                                  VS_FFI_STRUCVERSION,                                       \
                                                  ((DWORD)(major) << 16) | (DWORD)(minor),                   \
                                                  ((DWORD)(build) << 16) | (DWORD)(revision),                \
                                                  ((DWORD)(major) << 16) | (DWORD)(minor),                   \
                                                  ((DWORD)(build) << 16) | (DWORD)(revision),                \
                                                  0x3Fu,                                                     \
                                                  (flags),                                                   \
                                                  0x00040004u,                                               \
                                                  0,                                                         \
                                                  0,                                                         \
                                                  0,                                                         \
                                                  0}

#ifdef __cplusplus
extern "C" {
#endif

// The size of the version block of a file of a drive path; 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a record, or the error of
// opening it.
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
// Copies the block (at most `length` bytes).
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD length, LPVOID data);
// "\\" only: the block's VS_FIXEDFILEINFO. FALSE for any other name.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, PUINT length);

#ifdef __cplusplus
}
#endif
