// The DSM entry points MPIO calls, in the order of the registration block:
// the device entries (claim, describe, follow the path state, remove) and
// the request entries. "context" is the DsmRegistration, a DSM identifier
// the DsmZarvoDev of a path. All device entries run at PASSIVE_LEVEL.
#pragma once

#include "qv/mpio/dsm.h"

DSM_INQUIRE_DRIVER ZxDsmInquire;
DSM_COMPARE_DEVICES ZxDsmCompareDevices;
DSM_GET_SERIAL_TEXT ZxDsmGetSerialText;
DSM_GET_CONTROLLER_INFO ZxDsmGetControllerInfo;
DSM_SET_DEVICE_INFO ZxDsmSetDeviceInfo;
DSM_IS_PATH_ACTIVE ZxDsmIsPathActive;
DSM_PATH_VERIFY ZxDsmPathVerify;
DSM_INVALIDATE_PATH ZxDsmInvalidatePath;
DSM_MOVE_DEVICE ZxDsmMoveDevice;
DSM_REMOVE_PENDING ZxDsmRemovePending;
DSM_REMOVE_DEVICE ZxDsmRemoveDevice;
DSM_REMOVE_PATH ZxDsmRemovePath;
DSM_UNLOAD ZxDsmUnload;
// The request entries. Until this driver routes requests, every request
// MPIO offers is failed (STATUS_NOT_SUPPORTED) and no error is retried.
DSM_SRB_DEVICE_CONTROL ZxDsmSrbDeviceControl;
DSM_LB_GET_PATH ZxDsmLBGetPath;
DSM_INTERPRET_ERROR ZxDsmInterpretError;
DSM_SET_COMPLETION ZxDsmSetCompletion;
DSM_CATEGORIZE_REQUEST ZxDsmCategorizeRequest;
DSM_BROADCAST_SRB ZxDsmBroadcastSrb;

// The key text of a device descriptor (the vendor blank-padded to 8, then
// the product; at most 24 characters) and whether a SupportedDeviceList
// element matches it (a case-insensitive prefix, never longer than the key).
void DsmDeviceKey(const char *vendor, const char *product, WCHAR *key, size_t *length);
int32_t DsmListElementMatches(const WCHAR *element, size_t elementLength, const WCHAR *key, size_t keyLength);
