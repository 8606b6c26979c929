// WMI requests on the base driver's devices (IRP_MJ_SYSTEM_CONTROL while
// MPIOWmiSupport is set): pseudo disks answer their seven data blocks
// through the system WMI library, LUN filters leave those blocks to the
// pseudo disk and pass everything else down.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#define ZARVO_WIN_PSD_WMI_GUIDS 7

// The data blocks of pseudo disks, one instance each.
extern const GUID zarvoWinPsdWmiGuids[ZARVO_WIN_PSD_WMI_GUIDS];
// The WMI library context of pseudo disks; filled once, by the first pseudo
// disk that registers (ZarvoWinInitWmiLibContext).
extern WMILIB_CONTEXT zarvoWinWmiLibContext;
void ZarvoWinInitWmiLibContext(void);

NTSTATUS ZarvoWinSystemControl(DEVICE_OBJECT *device, IRP *irp);

// The two callbacks of the library context.
NTSTATUS ZarvoWinWmiQueryRegInfo(DEVICE_OBJECT *device, ULONG *regFlags, UNICODE_STRING *instanceName,
                                 UNICODE_STRING **registryPath, UNICODE_STRING *mofResourceName,
                                 DEVICE_OBJECT **pdo);
NTSTATUS ZarvoWinWmiQueryDataBlock(DEVICE_OBJECT *device, IRP *irp, ULONG guidIndex, ULONG instanceIndex,
                                   ULONG instanceCount, ULONG *instanceLengthArray, ULONG bufferAvail,
                                   UCHAR *buffer);
