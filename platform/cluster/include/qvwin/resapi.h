// What a resource library meets: the entry table a library's Startup returns
// to its resource monitor, the callbacks it is handed, and the resource
// utility routines over property tables, parameter blocks and property lists.
#pragma once

#include "qvwin/clusapi.h"

typedef PVOID RESID;
typedef HANDLE RESOURCE_HANDLE;

typedef enum LOG_LEVEL {
    LOG_INFORMATION = 0,
    LOG_WARNING = 1,
    LOG_ERROR = 2,
    LOG_SEVERE = 3,
} LOG_LEVEL;

typedef enum RESOURCE_STATUS_STATE {
    ResourceStatusNone = 0,
} RESOURCE_STATUS_STATE;

typedef struct RESOURCE_STATUS {
    CLUSTER_RESOURCE_STATE ResourceState;
    DWORD CheckPoint;
    DWORD WaitHint;
    HANDLE EventHandle;
} RESOURCE_STATUS, *PRESOURCE_STATUS;

typedef DWORD(SET_RESOURCE_STATUS_ROUTINE)(RESOURCE_HANDLE ResourceHandle, PRESOURCE_STATUS ResourceStatus);
typedef SET_RESOURCE_STATUS_ROUTINE *PSET_RESOURCE_STATUS_ROUTINE;
typedef VOID(LOG_EVENT_ROUTINE)(RESOURCE_HANDLE ResourceHandle, LOG_LEVEL LogLevel, LPCWSTR FormatString,
                                ...);
typedef LOG_EVENT_ROUTINE *PLOG_EVENT_ROUTINE;

typedef RESID(WINAPI *POPEN_ROUTINE)(LPCWSTR ResourceName, HKEY ResourceKey, RESOURCE_HANDLE ResourceHandle);
typedef VOID(WINAPI *PCLOSE_ROUTINE)(RESID ResourceId);
typedef DWORD(WINAPI *PONLINE_ROUTINE)(RESID ResourceId, LPHANDLE EventHandle);
typedef DWORD(WINAPI *POFFLINE_ROUTINE)(RESID ResourceId);
typedef VOID(WINAPI *PTERMINATE_ROUTINE)(RESID ResourceId);
typedef BOOL(WINAPI *PIS_ALIVE_ROUTINE)(RESID ResourceId);
typedef BOOL(WINAPI *PLOOKS_ALIVE_ROUTINE)(RESID ResourceId);
typedef DWORD(WINAPI *PARBITRATE_ROUTINE)(RESID ResourceId, PVOID LostQuorumResource);
typedef DWORD(WINAPI *PRELEASE_ROUTINE)(RESID ResourceId);
typedef DWORD(WINAPI *PRESOURCE_CONTROL_ROUTINE)(RESID ResourceId, DWORD ControlCode, PVOID InBuffer,
                                                 DWORD InBufferSize, PVOID OutBuffer, DWORD OutBufferSize,
                                                 LPDWORD BytesReturned);
typedef DWORD(WINAPI *PRESOURCE_TYPE_CONTROL_ROUTINE)(LPCWSTR ResourceTypeName, DWORD ControlCode,
                                                      PVOID InBuffer, DWORD InBufferSize, PVOID OutBuffer,
                                                      DWORD OutBufferSize, LPDWORD BytesReturned);

#define CLRES_VERSION_V1_00 0x100

typedef struct CLRES_V1_FUNCTIONS {
    POPEN_ROUTINE Open;
    PCLOSE_ROUTINE Close;
    PONLINE_ROUTINE Online;
    POFFLINE_ROUTINE Offline;
    PTERMINATE_ROUTINE Terminate;
    PLOOKS_ALIVE_ROUTINE LooksAlive;
    PIS_ALIVE_ROUTINE IsAlive;
    PARBITRATE_ROUTINE Arbitrate;
    PRELEASE_ROUTINE Release;
    PRESOURCE_CONTROL_ROUTINE ResourceControl;
    PRESOURCE_TYPE_CONTROL_ROUTINE ResourceTypeControl;
} CLRES_V1_FUNCTIONS;

typedef struct CLRES_FUNCTION_TABLE {
    DWORD TableSize;
    DWORD Version;
    union {
        CLRES_V1_FUNCTIONS V1Functions;
    };
} CLRES_FUNCTION_TABLE, *PCLRES_FUNCTION_TABLE;

// What a monitor checks a table's TableSize against.
#define CLRES_V1_FUNCTION_SIZE sizeof(CLRES_FUNCTION_TABLE)

typedef DWORD(WINAPI *PSTARTUP_ROUTINE)(LPCWSTR ResourceType, DWORD MinVersionSupported,
                                        DWORD MaxVersionSupported,
                                        PSET_RESOURCE_STATUS_ROUTINE SetResourceStatus,
                                        PLOG_EVENT_ROUTINE LogEvent, PCLRES_FUNCTION_TABLE *FunctionTable);

// One property of a resource's parameter block. A table ends with an item
// whose Name is NULL. Offset is where the value lives in the block: a DWORD
// for CLUSPROP_FORMAT_DWORD, an LPWSTR (LocalAlloc'd, owned by the block)
// for CLUSPROP_FORMAT_SZ and CLUSPROP_FORMAT_EXPAND_SZ.
typedef struct RESUTIL_PROPERTY_ITEM {
    LPWSTR Name;
    LPWSTR KeyName; // subkey of the resource's key that holds the value; NULL for the key itself
    DWORD Format;
    union {
        DWORD_PTR DefaultPtr;
        DWORD Default;
        LPVOID lpDefault;
    };
    DWORD Minimum;
    DWORD Maximum;
    DWORD Flags;
    DWORD Offset;
} RESUTIL_PROPERTY_ITEM, *PRESUTIL_PROPERTY_ITEM;

#define RESUTIL_PROPITEM_READ_ONLY 0x00000001
#define RESUTIL_PROPITEM_REQUIRED 0x00000002
#define RESUTIL_PROPITEM_SIGNED 0x00000004

#ifdef __cplusplus
extern "C" {
#endif

// The names of the table as a multi-string. A short buffer: ERROR_MORE_DATA
// with *pcbRequired set and nothing written.
DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM *pPropertyTable, LPWSTR pszOutProperties,
                            DWORD cbOutPropertiesSize, LPDWORD pcbBytesReturned, LPDWORD pcbRequired);
// A property list of every property of the table (a missing value gives the
// item's default; a missing text its default or the empty text), followed by
// the key's other values.
DWORD ResUtilGetAllProperties(HKEY hkeyClusterKey, const RESUTIL_PROPERTY_ITEM *pPropertyTable,
                              PVOID pOutPropertyList, DWORD cbOutPropertyListSize, LPDWORD pcbBytesReturned,
                              LPDWORD pcbRequired);
// Reads the key's values into the block; a missing required value (when
// bCheckForRequiredProperties) is ERROR_FILE_NOT_FOUND with its name in
// *pszNameOfPropInError (LocalAlloc'd).
DWORD ResUtilGetPropertiesToParameterBlock(HKEY hkeyClusterKey, const RESUTIL_PROPERTY_ITEM *pPropertyTable,
                                           LPBYTE pOutParams, BOOL bCheckForRequiredProperties,
                                           LPWSTR *pszNameOfPropInError);
// Checks a property list against the table (names, formats, ranges, read-only
// items) and, when pOutParams is given, stores its values there. A list that
// does not parse is ERROR_INVALID_DATA; a value the table refuses (or an
// unknown name when bAllowUnknownProperties is FALSE) ERROR_INVALID_PARAMETER.
// Nothing is stored unless the whole list passes.
DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM *pPropertyTable, PVOID Reserved,
                                 BOOL bAllowUnknownProperties, const PVOID pInPropertyList,
                                 DWORD cbInPropertyListSize, LPBYTE pOutParams);
// Writes the block's values of every item of the table that the list names
// to the key (and the list's unknown properties as they are), then copies the
// block into pOutParams when given.
DWORD ResUtilSetPropertyParameterBlock(HKEY hkeyClusterKey, const RESUTIL_PROPERTY_ITEM *pPropertyTable,
                                       PVOID Reserved, const LPBYTE pInParams, const PVOID pInPropertyList,
                                       DWORD cbInPropertyListSize, LPBYTE pOutParams);
// Copies a block, duplicating its texts; FreeParameterBlock frees the texts of
// pOutParams that are not shared with pInParams.
DWORD ResUtilDupParameterBlock(LPBYTE pOutParams, const LPBYTE pInParams,
                               const RESUTIL_PROPERTY_ITEM *pPropertyTable);
void ResUtilFreeParameterBlock(LPBYTE pOutParams, const LPBYTE pInParams,
                               const RESUTIL_PROPERTY_ITEM *pPropertyTable);
// Writes every property of the list to the key by its syntax.
DWORD ResUtilSetPrivatePropertyList(HKEY hkeyClusterKey, const PVOID pInPropertyList,
                                    DWORD cbInPropertyListSize);
// One value of a property list: ERROR_FILE_NOT_FOUND when the name is
// absent, ERROR_INVALID_DATA when the list does not parse or the value has
// another format. The text comes LocalAlloc'd.
DWORD ResUtilFindDwordProperty(const PVOID pPropertyList, DWORD cbPropertyListSize, LPCWSTR pszPropertyName,
                               LPDWORD pdwPropertyValue);
DWORD ResUtilFindSzProperty(const PVOID pPropertyList, DWORD cbPropertyListSize, LPCWSTR pszPropertyName,
                            LPWSTR *pszPropertyValue);
// Whether the resource is of the named type (names compare without regard to
// case); FALSE also when the resource's type cannot be read.
BOOL ResUtilResourceTypesEqual(LPCWSTR lpszResourceTypeName, HRESOURCE hResource);

#ifdef __cplusplus
}
#endif
