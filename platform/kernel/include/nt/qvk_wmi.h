// The WMI query service's method call, for tests and user programs: runs a
// method of one instance of a provider's data block (IRP_MN_EXECUTE_METHOD),
// beside the block queries of nt/qvk_io.h.
#pragma once

#include <string>
#include <vector>

#include "nt/ntdef.h"
#include "nt/ntstatus.h"

// Runs method MethodId of one instance with Input as its input and room for
// at least OutputSize bytes of output (more while the method answers too
// small); Output is what the method wrote. The method's failure, or
// STATUS_WMI_GUID_NOT_FOUND / STATUS_WMI_INSTANCE_NOT_FOUND when no provider
// has the block or the instance.
NTSTATUS QvkWmiExecuteMethod(const GUID &Guid, const std::u16string &InstanceName, ULONG MethodId,
                             const std::vector<UCHAR> &Input, ULONG OutputSize, std::vector<UCHAR> &Output);
