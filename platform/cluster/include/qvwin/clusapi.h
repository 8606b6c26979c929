// The failover cluster's client interface: handle types, enumeration kinds,
// object states, control codes and the value-list format that controls and
// private properties travel in, and the cluster registry.
//
// A value list is a sequence of entries {u32 syntax, u32 length, data padded
// to 4 bytes}; a property list is a u32 count followed, per property, by a
// name entry, its value entry and an end mark (syntax 0).
#pragma once

#include "qvwin/winreg.h"
#include "qvwin/wintypes.h"

#ifndef WINAPI
#define WINAPI
#endif

typedef struct _HCLUSTER *HCLUSTER;
typedef struct _HNODE *HNODE;
typedef struct _HGROUP *HGROUP;
typedef struct _HRESOURCE *HRESOURCE;
typedef struct _HCLUSENUM *HCLUSENUM;
typedef struct _HGROUPENUM *HGROUPENUM;
typedef struct _HRESENUM *HRESENUM;

// Enumeration kinds.
#define CLUSTER_ENUM_NODE 0x00000001
#define CLUSTER_ENUM_RESTYPE 0x00000002
#define CLUSTER_ENUM_RESOURCE 0x00000004
#define CLUSTER_ENUM_GROUP 0x00000008
#define CLUSTER_GROUP_ENUM_CONTAINS 0x00000001
#define CLUSTER_RESOURCE_ENUM_DEPENDS 0x00000001
#define CLUSTER_RESOURCE_ENUM_PROVIDES 0x00000002

#define CLUSTER_RESOURCE_DEFAULT_MONITOR 0x00000000
#define CLUSTER_RESOURCE_SEPARATE_MONITOR 0x00000001

// What GetNodeClusterState answers for a machine that is an up member.
#define ClusterStateRunning 0x00000013

typedef enum CLUSTER_NODE_STATE {
    ClusterNodeStateUnknown = -1,
    ClusterNodeUp = 0,
    ClusterNodeDown = 1,
    ClusterNodePaused = 2,
    ClusterNodeJoining = 3,
} CLUSTER_NODE_STATE;

typedef enum CLUSTER_GROUP_STATE {
    ClusterGroupStateUnknown = -1,
    ClusterGroupOnline = 0,
    ClusterGroupOffline = 1,
    ClusterGroupFailed = 2,
    ClusterGroupPartialOnline = 3,
    ClusterGroupPending = 4,
} CLUSTER_GROUP_STATE;

typedef enum CLUSTER_RESOURCE_STATE {
    ClusterResourceStateUnknown = -1,
    ClusterResourceInherited = 0,
    ClusterResourceInitializing = 1,
    ClusterResourceOnline = 2,
    ClusterResourceOffline = 3,
    ClusterResourceFailed = 4,
    ClusterResourcePending = 128,
    ClusterResourceOnlinePending = 129,
    ClusterResourceOfflinePending = 130,
} CLUSTER_RESOURCE_STATE;

// Value formats, value types and the syntaxes built from them
// (format in the low word, type in the high word).
#define CLUSPROP_FORMAT_UNKNOWN 0
#define CLUSPROP_FORMAT_BINARY 1
#define CLUSPROP_FORMAT_DWORD 2
#define CLUSPROP_FORMAT_SZ 3
#define CLUSPROP_FORMAT_EXPAND_SZ 4
#define CLUSPROP_FORMAT_MULTI_SZ 5
#define CLUSPROP_TYPE_ENDMARK 0
#define CLUSPROP_TYPE_LIST_VALUE 1
#define CLUSPROP_TYPE_NAME 4
#define CLUSPROP_TYPE_DISK_NUMBER 7
#define CLUSPROP_SYNTAX(type, format) ((DWORD)(((type) << 16) | (format)))
#define CLUSPROP_SYNTAX_ENDMARK 0x00000000
#define CLUSPROP_SYNTAX_NAME 0x00040003
#define CLUSPROP_SYNTAX_LIST_VALUE_BINARY 0x00010001
#define CLUSPROP_SYNTAX_LIST_VALUE_DWORD 0x00010002
#define CLUSPROP_SYNTAX_LIST_VALUE_SZ 0x00010003
#define CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ 0x00010004
#define CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ 0x00010005
#define CLUSPROP_SYNTAX_DISK_NUMBER 0x00070002
// Bytes an entry's data takes in a list: its length rounded up to 4.
#define ALIGN_CLUSPROP(count) (((count) + 3) & ~3u)

// Resource control codes.
#define CLUSCTL_RESOURCE_UNKNOWN 0x01000000
#define CLUSCTL_RESOURCE_INSTALL_NODE 0x0150000A
#define CLUSCTL_RESOURCE_EVICT_NODE 0x0150000E
#define CLUSCTL_RESOURCE_GET_RESOURCE_TYPE 0x0100002D
#define CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES 0x01000079
#define CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES 0x01000081
#define CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES 0x01400086
#define CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES 0x01000089
#define CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO 0x01000191
#define CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO 0x01000225
// Resource type control codes.
#define CLUSCTL_RESOURCE_TYPE_UNKNOWN 0x02000000
#define CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES 0x02000079
#define CLUSCTL_RESOURCE_TYPE_INSTALL_NODE 0x0250000A
#define CLUSCTL_RESOURCE_TYPE_EVICT_NODE 0x0250000E

// Cluster errors.
#define ERROR_RESOURCE_NOT_FOUND 5007L
#define ERROR_RESOURCE_NOT_ONLINE 5004L
#define ERROR_OBJECT_ALREADY_EXISTS 5010L
#define ERROR_GROUP_NOT_FOUND 5013L
#define ERROR_RESOURCE_ONLINE 5019L
#define ERROR_INVALID_STATE 5023L
#define ERROR_RESOURCE_PROPERTIES_STORED 5024L
#define ERROR_CLUSTER_NODE_NOT_FOUND 5042L
#define ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND 5078L
#define RPC_S_SERVER_UNAVAILABLE 1722L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_HOST_NODE_NOT_AVAILABLE 5005L
#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif

// Cluster states of a machine (GetNodeClusterState).
#define ClusterStateNotInstalled 0x00000000
#define ClusterStateNotConfigured 0x00000001
#define ClusterStateNotRunning 0x00000003

#ifdef __cplusplus
extern "C" {
#endif

// The cluster of this machine (lpszClusterName NULL) or of the machine that
// name has in the hosts table. NULL with the last error 1722 when that machine
// is no member or its cluster's service does not answer.
HCLUSTER OpenCluster(LPCWSTR lpszClusterName);
BOOL CloseCluster(HCLUSTER hCluster);
// ClusterStateRunning for a member whose service answers.
DWORD GetNodeClusterState(LPCWSTR lpszNodeName, LPDWORD pdwClusterState);

HNODE OpenClusterNode(HCLUSTER hCluster, LPCWSTR lpszNodeName);
BOOL CloseClusterNode(HNODE hNode);
CLUSTER_NODE_STATE GetClusterNodeState(HNODE hNode);
// The node's id as decimal text; hNode NULL: this machine's node.
DWORD GetClusterNodeId(HNODE hNode, LPWSTR lpszNodeId, LPDWORD lpcchName);

// Enumerations: names are copied with the cluster's rule (234 with the
// length without terminator in *lpcchName when short; ERROR_NO_MORE_ITEMS
// past the end).
HCLUSENUM ClusterOpenEnum(HCLUSTER hCluster, DWORD dwType);
DWORD ClusterGetEnumCount(HCLUSENUM hEnum);
DWORD ClusterEnum(HCLUSENUM hEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszName, LPDWORD lpcchName);
DWORD ClusterCloseEnum(HCLUSENUM hEnum);
HGROUPENUM ClusterGroupOpenEnum(HGROUP hGroup, DWORD dwType);
DWORD ClusterGroupGetEnumCount(HGROUPENUM hGroupEnum);
DWORD ClusterGroupEnum(HGROUPENUM hGroupEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszResourceName,
                       LPDWORD lpcchName);
DWORD ClusterGroupCloseEnum(HGROUPENUM hGroupEnum);
HRESENUM ClusterResourceOpenEnum(HRESOURCE hResource, DWORD dwType);
DWORD ClusterResourceGetEnumCount(HRESENUM hResEnum);
DWORD ClusterResourceEnum(HRESENUM hResEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszName,
                          LPDWORD lpcchName);
DWORD ClusterResourceCloseEnum(HRESENUM hResEnum);

HGROUP OpenClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName);
HGROUP CreateClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName);
DWORD DeleteClusterGroup(HGROUP hGroup);
BOOL CloseClusterGroup(HGROUP hGroup);
// The state, and the owner's name into lpszNodeName when given;
// ClusterGroupStateUnknown with the last error 234 (and the length) when short.
CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP hGroup, LPWSTR lpszNodeName, LPDWORD lpcchNodeName);
// Gives the group to hDestinationNode, or (NULL) to the next up node after
// its owner in id order; a node that is not up is 5005. An offline or failed
// group only changes owner; an online one goes offline, changes owner and
// comes online there (ERROR_IO_PENDING meanwhile). A pending group: 5023.
DWORD MoveClusterGroup(HGROUP hGroup, HNODE hDestinationNode);
// Brings the group's resources online on its owner (hDestinationNode must be
// NULL or the owner), providers first, or offline in the reverse order:
// ERROR_IO_PENDING while that runs; poll GetClusterGroupState.
DWORD OnlineClusterGroup(HGROUP hGroup, HNODE hDestinationNode);
DWORD OfflineClusterGroup(HGROUP hGroup);

HRESOURCE OpenClusterResource(HCLUSTER hCluster, LPCWSTR lpszResourceName);
HRESOURCE CreateClusterResource(HGROUP hGroup, LPCWSTR lpszResourceName, LPCWSTR lpszResourceType,
                                DWORD dwFlags);
DWORD DeleteClusterResource(HRESOURCE hResource);
// One resource online (what it depends on first) or offline (what depends on
// it first): ERROR_IO_PENDING while that runs; poll GetClusterResourceState.
DWORD OnlineClusterResource(HRESOURCE hResource);
DWORD OfflineClusterResource(HRESOURCE hResource);
BOOL CloseClusterResource(HRESOURCE hResource);
CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE hResource, LPWSTR lpszNodeName,
                                               LPDWORD lpcchNodeName, LPWSTR lpszGroupName,
                                               LPDWORD lpcchGroupName);
DWORD AddClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn);
DWORD RemoveClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn);
DWORD GetClusterQuorumResource(HCLUSTER hCluster, LPWSTR lpszResourceName, LPDWORD lpcchResourceName,
                               LPWSTR lpszDeviceName, LPDWORD lpcchDeviceName, LPDWORD lpdwMaxQuorumLogSize);
DWORD CreateClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName, LPCWSTR lpszDisplayName,
                                LPCWSTR lpszResourceTypeDll, DWORD dwLooksAlivePollInterval,
                                DWORD dwIsAlivePollInterval);
DWORD DeleteClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName);
// A control for the resource, through hHostNode when given. A short output
// buffer: 234 with the size in *lpBytesReturned.
DWORD ClusterResourceControl(HRESOURCE hResource, HNODE hHostNode, DWORD dwControlCode, LPVOID lpInBuffer,
                             DWORD cbInBufferSize, LPVOID lpOutBuffer, DWORD cbOutBufferSize,
                             LPDWORD lpBytesReturned);
DWORD ClusterResourceTypeControl(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName, HNODE hHostNode,
                                 DWORD dwControlCode, LPVOID lpInBuffer, DWORD cbInBufferSize,
                                 LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned);
// The resource's key in the cluster registry (closed with ClusterRegCloseKey).
HKEY GetClusterResourceKey(HRESOURCE hResource, REGSAM samDesired);
HKEY GetClusterKey(HCLUSTER hCluster, REGSAM samDesired);

// The cluster registry. Keys opened here are distinct from the machine's
// Reg* keys and are closed with ClusterRegCloseKey only.
LONG ClusterRegOpenKey(HKEY hKey, LPCWSTR lpszSubKey, REGSAM samDesired, PHKEY phkResult);
LONG ClusterRegCreateKey(HKEY hKey, LPCWSTR lpszSubKey, DWORD dwOptions, REGSAM samDesired,
                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                         LPDWORD lpdwDisposition);
LONG ClusterRegCloseKey(HKEY hKey);
LONG ClusterRegQueryValue(HKEY hKey, LPCWSTR lpszValueName, LPDWORD lpdwValueType, LPBYTE lpData,
                          LPDWORD lpcbData);
DWORD ClusterRegSetValue(HKEY hKey, LPCWSTR lpszValueName, DWORD dwType, const BYTE *lpData, DWORD cbData);
DWORD ClusterRegDeleteValue(HKEY hKey, LPCWSTR lpszValueName);
// The dwIndex-th value in the key's order: *lpcchValueName in characters
// (without the terminator on return), ERROR_NO_MORE_ITEMS past the end.
DWORD ClusterRegEnumValue(HKEY hKey, DWORD dwIndex, LPWSTR lpszValueName, LPDWORD lpcchValueName,
                          LPDWORD lpdwType, LPBYTE lpData, LPDWORD lpcbData);

#ifdef __cplusplus
}
#endif
