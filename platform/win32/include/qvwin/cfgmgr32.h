// The configuration manager: device nodes of the machine's Plug and Play
// tree, found by device instance id, their state and relations, and
// re-enumerated by simhost's PnP manager. CM_LOCATE_DEVNODE_PHANTOM also
// locates an instance the registry records without a node.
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
#define CR_NOT_DISABLEABLE 0x00000021
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

// Node status bits.
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_ENUM_LOADED 0x00000004
#define DN_STARTED 0x00000008
#define DN_MANUAL 0x00000010
#define DN_NEED_TO_ENUM 0x00000020
#define DN_DRIVER_BLOCKED 0x00000040
#define DN_HARDWARE_ENUM 0x00000080
#define DN_NEED_RESTART 0x00000100
#define DN_CHILD_WITH_INVALID_ID 0x00000200
#define DN_HAS_PROBLEM 0x00000400
#define DN_FILTERED 0x00000800
#define DN_LEGACY_DRIVER 0x00001000
#define DN_DISABLEABLE 0x00002000
#define DN_REMOVABLE 0x00004000
#define DN_PRIVATE_PROBLEM 0x00008000
#define DN_MF_PARENT 0x00010000
#define DN_MF_CHILD 0x00020000
#define DN_WILL_BE_REMOVED 0x00040000
#define DN_NOT_FIRST_TIMEE 0x00080000
#define DN_STOP_FREE_RES 0x00100000
#define DN_REBAL_CANDIDATE 0x00200000
#define DN_BAD_PARTIAL 0x00400000
#define DN_NT_ENUMERATOR 0x00800000
#define DN_NT_DRIVER 0x01000000

// Problems of a node with DN_HAS_PROBLEM.
#define CM_PROB_NOT_CONFIGURED 0x00000001
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_NEED_RESTART 0x0000000E
#define CM_PROB_REINSTALL 0x00000012
#define CM_PROB_WILL_BE_REMOVED 0x00000015
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_DEVICE_NOT_THERE 0x00000018
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_PROB_FAILED_ADD 0x0000001F
#define CM_PROB_FAILED_POST_START 0x0000002B
#define CM_PROB_PHANTOM 0x0000002D

#define CM_GETIDLIST_FILTER_NONE 0x00000000
#define CM_GETIDLIST_FILTER_ENUMERATOR 0x00000001
#define CM_GETIDLIST_FILTER_SERVICE 0x00000002
#define CM_GETIDLIST_FILTER_EJECTRELATIONS 0x00000004
#define CM_GETIDLIST_FILTER_REMOVALRELATIONS 0x00000008
#define CM_GETIDLIST_FILTER_POWERRELATIONS 0x00000010
#define CM_GETIDLIST_FILTER_BUSRELATIONS 0x00000020
#define CM_GETIDLIST_DONOTGENERATE 0x10000040
#define CM_GETIDLIST_FILTER_PRESENT 0x00000100

#define CM_DISABLE_POLITE 0x00000000
#define CM_DISABLE_ABSOLUTE 0x00000001
#define CM_DISABLE_HARDWARE 0x00000002
#define CM_DISABLE_UI_NOT_OK 0x00000004
#define CM_DISABLE_BITS 0x00000007
#define CM_REMOVE_UI_OK 0x00000000
#define CM_REMOVE_UI_NOT_OK 0x00000001
#define CM_REMOVE_NO_RESTART 0x00000002
#define CM_REMOVE_BITS 0x00000003

#define CM_REENUMERATE_NORMAL 0x00000000
#define CM_REENUMERATE_SYNCHRONOUS 0x00000001
#define CM_REENUMERATE_ASYNCHRONOUS 0x00000004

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
// Asks the node's subtree whether it may go and removes it when nobody
// refuses: CR_SUCCESS once it is gone, CR_REMOVE_VETOED with the refuser's
// kind in *vetoType and its instance id in `vetoName` (at most `nameLength`
// characters with the NUL) otherwise; CR_ACCESS_DENIED for a caller that is
// not an administrator. A device still open once its watchers were told is
// the outstanding-open veto; a driver that fails the query, the device veto.
CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PPNP_VETO_TYPE vetoType, LPWSTR vetoName,
                                       ULONG nameLength, ULONG flags);

// The instance id of a node (a phantom's too); the size without terminator.
CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PCHAR buffer, ULONG length, ULONG flags);
CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST devInst, ULONG flags);
// DN_ bits and, with DN_HAS_PROBLEM, the CM_PROB_ code: a node without a
// stack for want of a driver CM_PROB_FAILED_INSTALL, a disabled one
// CM_PROB_DISABLED, one whose start failed CM_PROB_FAILED_START.
// CR_NO_SUCH_DEVINST for a phantom.
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devInst, ULONG flags);
// The tree's relations: CR_NO_SUCH_DEVNODE when there is none. The parent
// of a child of the root is the root.
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags);
CONFIGRET CM_Get_Child(PDEVINST child, DEVINST devInst, ULONG flags);
CONFIGRET CM_Get_Sibling(PDEVINST sibling, DEVINST devInst, ULONG flags);
// Instance ids as a list of NUL-ended strings ended by one more NUL: the
// tree's nodes (parents before their children), then the instances the
// registry records without a node (not with CM_GETIDLIST_FILTER_PRESENT);
// with CM_GETIDLIST_FILTER_ENUMERATOR only the nodes whose ids begin with
// `filter` (case ignored: "Root", "Root\QVTEST", "SCSI\Disk&Ven_"), with
// CM_GETIDLIST_FILTER_SERVICE those of a service, or a node's children with
// a relations flag. The size is in characters, the list's last NUL
// counted; CR_BUFFER_SMALL when `length` does not hold the list.
CONFIGRET CM_Get_Device_ID_List_SizeA(PULONG length, PCSTR filter, ULONG flags);
CONFIGRET CM_Get_Device_ID_ListA(PCSTR filter, PCHAR buffer, ULONG length, ULONG flags);
// Administrators only (CR_ACCESS_DENIED). Disabling removes the node's stack
// and its children's and keeps it disabled across boots; a device that says
// it cannot be disabled is CR_NOT_DISABLEABLE, a removal one of them vetoes
// CR_REMOVE_VETOED (nothing changes). Enabling builds and starts the stack
// from the node's Enum key as it stands, restarting a started node.
CONFIGRET CM_Disable_DevNode(DEVINST devInst, ULONG flags);
CONFIGRET CM_Enable_DevNode(DEVINST devInst, ULONG flags);

// Returns once the PnP manager has no work pending (WAIT_OBJECT_0), or
// WAIT_FAILED when the machine cannot be asked.
DWORD CMP_WaitNoPendingInstallEvents(DWORD timeout);

#ifdef __cplusplus
}
#endif

#define CM_Locate_DevNode CM_Locate_DevNodeA
#define CM_Get_Device_ID CM_Get_Device_IDA
#define CM_Get_Device_ID_List_Size CM_Get_Device_ID_List_SizeA
#define CM_Get_Device_ID_List CM_Get_Device_ID_ListA
