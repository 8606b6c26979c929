// The configuration manager: device nodes of the machine's Plug and Play
// tree, found by device instance id and re-enumerated by simhost's PnP
// manager.
#pragma once

#include "qvwin/wintypes.h"

typedef DWORD DEVINST;
typedef DEVINST *PDEVINST;
typedef CHAR *DEVINSTID_A;
typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_FAILURE 0x00000013
#define CR_INVALID_DEVICE_ID 0x0000001E
#define CR_REMOVE_VETOED 0x00000017
#define CR_BUFFER_SMALL 0x0000001A
#define CR_ACCESS_DENIED 0x00000033
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

#define CM_REENUMERATE_NORMAL 0x00000000
#define CM_REENUMERATE_SYNCHRONOUS 0x00000001
#define CM_REENUMERATE_ASYNCHRONOUS 0x00000004

#define CM_GETIDLIST_FILTER_NONE 0x00000000
#define CM_GETIDLIST_FILTER_ENUMERATOR 0x00000001

// Who refused a removal (CM_Query_And_Remove_SubTree).
typedef enum _PNP_VETO_TYPE {
    PNP_VetoTypeUnknown = 0,
    PNP_VetoLegacyDevice = 1,
    PNP_VetoPendingClose = 2,
    PNP_VetoWindowsApp = 3,
    PNP_VetoWindowsService = 4,
    PNP_VetoOutstandingOpen = 5,
    PNP_VetoDevice = 6,
    PNP_VetoDriver = 7,
    PNP_VetoIllegalDeviceRequest = 8,
    PNP_VetoInsufficientPower = 9,
    PNP_VetoNonDisableable = 10,
    PNP_VetoLegacyDriver = 11,
    PNP_VetoInsufficientRights = 12,
} PNP_VETO_TYPE,
    *PPNP_VETO_TYPE;

#ifdef __cplusplus
extern "C" {
#endif

// The device node of `deviceId` ("Root\QUORVANEL\0000"); NULL or "" is the
// root of the tree. CR_NO_SUCH_DEVNODE when the tree has no such node,
// CR_FAILURE when the machine cannot be reached.
CONFIGRET CM_Locate_DevNodeA(PDEVINST devInst, DEVINSTID_A deviceId, ULONG flags);
// Asks the node's bus for its children again and starts what appears; with
// CM_REENUMERATE_SYNCHRONOUS returns once the PnP manager is done.
// CR_ACCESS_DENIED for a caller that is not an administrator.
CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG flags);
// The instance ids of the tree's nodes as a list of NUL-ended strings ended
// by one more NUL; with CM_GETIDLIST_FILTER_ENUMERATOR only those that begin
// with `filter` (case ignored). The size is in characters, the list's last
// NUL counted; CR_BUFFER_SMALL when `length` does not hold the list.
CONFIGRET CM_Get_Device_ID_List_SizeA(PULONG length, PCSTR filter, ULONG flags);
CONFIGRET CM_Get_Device_ID_ListA(PCSTR filter, PCHAR buffer, ULONG length, ULONG flags);
// The node's parent (the root for a child of the root).
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags);
// Asks the node's subtree whether it may go and removes it when nobody
// refuses: CR_SUCCESS once it is gone, CR_REMOVE_VETOED with the refuser's
// kind in *vetoType and its instance id in `vetoName` (at most `nameLength`
// characters with the NUL) otherwise; CR_ACCESS_DENIED for a caller that is
// not an administrator. A device still open once its watchers were told is
// the outstanding-open veto; a driver that fails the query, the device veto.
CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PPNP_VETO_TYPE vetoType, LPWSTR vetoName,
                                       ULONG nameLength, ULONG flags);

#ifdef __cplusplus
}
#endif

#define CM_Locate_DevNode CM_Locate_DevNodeA
