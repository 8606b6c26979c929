// The cluster utility calls of the migration programs: property lists and
// private properties of a resource, the cluster's nodes, the kind of a disk
// resource and the "davo" resource a disk depends on. Names and texts come
// and go LocalAlloc'd; the caller frees them with LocalFree.
#pragma once

#include "qvwin/clusapi.h"
#include "qvwin/wintypes.h"

#include <cstdint>

// One private property: a DWORD (syntax CLUSPROP_SYNTAX_LIST_VALUE_DWORD)
// or a text (CLUSPROP_SYNTAX_LIST_VALUE_SZ).
typedef struct OxavUtilClusProp {
    LPCWSTR name;
    DWORD syntax;
    DWORD dword;
    LPCWSTR text;
} OxavUtilClusProp;

extern "C" {
// A LocalAlloc'd copy of the text (null when memory runs out).
LPWSTR OxavUtilClus_DupText(LPCWSTR text);
// 0, or 160 (ERROR_BAD_ARGUMENTS) for another syntax.
DWORD OxavUtilClus_BuildPropList(const OxavUtilClusProp *props, DWORD count, PVOID *list, DWORD *size);
// Opens the local cluster and the resource; the resource's answer to
// SET_PRIVATE_PROPERTIES (5024 when it is online).
DWORD OxavUtilClus_SetPrivProps(HCLUSTER ignored, LPCWSTR resource, const OxavUtilClusProp *props,
                                DWORD count);
DWORD OxavUtilClus_SetPrivPropDword(LPCWSTR resource, LPCWSTR property, DWORD value);
DWORD OxavUtilClus_EnumNodes(HCLUSTER cluster, PVOID unused, LPWSTR **names, DWORD *count);
// 0 with the node's name, 5042 when no node has the id.
DWORD OxavUtilClus_GetNodeNameById(LPCWSTR id, LPWSTR *name);
// State 2 a cluster shared volume, 1 a cluster disk, 0 when it cannot be opened.
DWORD OxavUtilClus_GetCsvState(LPCWSTR resource, DWORD *state);
DWORD OxavUtilClus_FindDiskResourceByDevice(const char *device, LPWSTR *disk);
DWORD OxavUtilClus_FindDiskResourceByNumber(DWORD number, LPWSTR *disk);
// 0, 2 (none among what the disk depends on), 17001 (more than one).
DWORD OxavUtilClus_FindDavoResource(HCLUSTER cluster, LPCWSTR disk, LPWSTR *name);
}
