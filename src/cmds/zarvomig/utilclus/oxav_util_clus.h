// The cluster utility calls of the migration programs (the engine's cluster
// support, the resource library, the configuration tool): property lists
// and private properties of a resource, the cluster's nodes and their ids,
// the kind of a disk resource and the "davo" resource a disk depends on,
// the "davo" type and its resources, and the wait for a pending resource.
// Every call answers a Win32 error code (0 success) unless said otherwise;
// names, texts and lists come LocalAlloc'd (zero-filled) and the caller
// frees them with LocalFree.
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

// The resource type of the migration resources.
#define OXAV_DAVO_TYPE_NAME u"davo"
#define OXAV_DAVO_TYPE_DISPLAY_NAME u"OXA Quorvanel Movrexa Resource"
#define OXAV_DAVO_TYPE_LIBRARY u"davo.dll"
#define OXAV_DAVO_LOOKS_ALIVE_MS 300
#define OXAV_DAVO_IS_ALIVE_MS 100000

extern "C" {
// Zeroed memory into *out; 0 or the last error.
DWORD OxavUtilClus_Alloc(PVOID *out, DWORD bytes);
// A LocalAlloc'd copy of the text (null when memory runs out).
LPWSTR OxavUtilClus_DupText(LPCWSTR text);
// One entry of a property list (name, value, end mark); null when memory runs out.
PVOID OxavUtilClus_BuildPropEntry(LPCWSTR name, DWORD syntax, DWORD valueLength, const void *value,
                                  DWORD *size);
// 87 for no properties, no size or a list already given; 160 for a syntax
// other than DWORD and text; 8 when memory runs out.
DWORD OxavUtilClus_BuildPropList(const OxavUtilClusProp *props, DWORD count, PVOID *list, DWORD *size);
// Opens the local cluster and the resource; the resource's answer to
// SET_PRIVATE_PROPERTIES (5024 when it is online: the caller counts it as written).
DWORD OxavUtilClus_SetPrivProps(LPCWSTR resource, const OxavUtilClusProp *props, DWORD count);
DWORD OxavUtilClus_SetPrivPropDword(LPCWSTR resource, LPCWSTR property, DWORD value);
// The private property list of the resource, or null with the error as the
// last error and *size 0.
PVOID OxavUtilClus_GetPrivProps(HRESOURCE resource, DWORD *size);
// The names of the cluster's nodes; the first enumeration error ends the
// walk and is returned with what was filled (the caller frees it).
DWORD OxavUtilClus_EnumNodes(HCLUSTER cluster, LPWSTR **names, DWORD *count);
// The node's id text; *id must be null on entry (else 87).
DWORD OxavUtilClus_GetNodeId(HCLUSTER cluster, LPCWSTR node, LPWSTR *id);
// Whether bit (id - 1), taken modulo 64, of the mask is set for the node.
DWORD OxavUtilClus_IsNodeExcluded(HCLUSTER cluster, LPCWSTR node, uint64_t mask, BOOL *excluded);
// This host's node; null with the last error.
HNODE OxavUtilClus_OpenLocalNode(HCLUSTER cluster);
// 0 with the node's name, 5042 when no node has the id.
DWORD OxavUtilClus_GetNodeNameById(LPCWSTR id, LPWSTR *name);
// The disk number of a disk resource through this node (left as it was
// when the answer has no disk-number entry).
DWORD OxavUtilClus_GetDiskNumber(HCLUSTER cluster, HRESOURCE resource, DWORD *number);
// State 2 a cluster shared volume, 1 a cluster disk, 0 when it cannot be opened.
DWORD OxavUtilClus_GetCsvState(LPCWSTR resource, DWORD *state);
DWORD OxavUtilClus_FindDiskResourceByDevice(const char *device, LPWSTR *disk);
// 0 with the "Physical Disk" resource of the disk number, 2 when none.
DWORD OxavUtilClus_FindDiskResourceByNumber(DWORD number, LPWSTR *disk);
// 0, 2 (none among what the disk depends on), 17001 (more than one).
DWORD OxavUtilClus_FindDavoResource(HCLUSTER cluster, LPCWSTR disk, LPWSTR *name);
// The "davo" type on the local cluster; an existing type counts as made.
DWORD OxavUtilClus_RegisterDavoType(void);
DWORD OxavUtilClus_UnregisterDavoType(void);
// A "davo" resource in the group (made when missing) in a monitor of its
// own, brought online; an existing resource of the name is opened and
// returned as it is. Null when it cannot be made or does not come online.
HRESOURCE OxavUtilClus_CreateDavoResource(LPCWSTR resource, LPCWSTR group);
// Polls every 100 ms while the resource is pending: 0 when it then is in
// the wanted state, 5023 otherwise. The cluster ends a pending state that
// lasts past its pending timeout, so the poll has no limit of its own.
DWORD OxavUtilClus_WaitResourceState(HRESOURCE resource, CLUSTER_RESOURCE_STATE wanted);
}
