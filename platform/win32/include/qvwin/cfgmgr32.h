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
#define CR_ACCESS_DENIED 0x00000033
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001

#define CM_REENUMERATE_NORMAL 0x00000000
#define CM_REENUMERATE_SYNCHRONOUS 0x00000001
#define CM_REENUMERATE_ASYNCHRONOUS 0x00000004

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

#ifdef __cplusplus
}
#endif

#define CM_Locate_DevNode CM_Locate_DevNodeA
