// Claim rules: which disks get a native-disk filter and which LUNs a LUN
// filter, decided from a PDO's hardware identifiers, the product's supported
// list and MPIO's; and the rewrite of a claimed LUN's identifiers that keeps
// the generic disk match off it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// Sends IRP_MN_QUERY_ID of `type` to the PDO and waits. On success *ids is
// the returned multi-string (paged pool, the caller frees it with ExFreePool),
// or null when the driver answered none.
NTSTATUS ZarvoWinQueryIds(DEVICE_OBJECT *pdo, BUS_QUERY_ID_TYPE type, WCHAR **ids);

// Both run with the supported-list mutex held and return the status of the
// identifier query (STATUS_UNSUCCESSFUL when it succeeded without a list).
// *claim is 1 to create the filter, with *flags the claiming entry's flags.
NTSTATUS ZarvoWinClaimNativeDisk(DEVICE_OBJECT *pdo, uint32_t *flags, int32_t *claim);
NTSTATUS ZarvoWinClaimLun(DEVICE_OBJECT *pdo, uint32_t *flags, int32_t *claim);

// The decisions on an identifier multi-string, as the claims make them (the
// identifiers they examine are upper-cased in place).
int32_t ZarvoWinNativeDiskClaimed(WCHAR *ids, uint32_t *flags);
int32_t ZarvoWinLunClaimed(WCHAR *ids, uint32_t *flags);

// A new identifier list for a claimed LUN's QUERY_ID answer (paged pool), or
// null when nothing changes or no memory could be had: hardware ids with
// every "GenDisk" replaced by "QVDisk"; compatible ids, when DriverNotSigned
// is 0, with "GenDisk" appended.
WCHAR *ZarvoWinRewriteIds(const WCHAR *ids, BUS_QUERY_ID_TYPE type);
