// LOG SELECT and LOG SENSE on one path's device: the host's reports to an
// array (registration, performance and mount statistics) and its reading of
// the array's own pages (port data, process-name table). The engine and the
// array modules share them.
//
// Both send a 10-byte CDB through the engine's command sender with two
// retries and wait for it: PASSIVE_LEVEL, no spin lock held.
#pragma once

#include <cstdint>

struct DsmZarvoDev;
struct ZarvoSCSIStatus_t;

// The parameter list or allocation length travels in CDB bytes 7-8: at most
// this many bytes.
#define MPX_LOG_PAGE_MAX_BYTES 0xFFFFu

// LOG SELECT (0x4C) of `length` bytes from `list`, page byte as given in
// CDB byte 2 (page control bits 7-6, page code bits 5-0): 0 when it
// completed with good status, 1 otherwise (also for a length beyond
// MPX_LOG_PAGE_MAX_BYTES, which is not sent). *result (may be null) gets
// the outcome.
int32_t MpxSendLogSelect(DsmZarvoDev *device, uint8_t page, const uint8_t *list, uint32_t length,
                         ZarvoSCSIStatus_t *result);
// LOG SENSE (0x4D) of up to `length` bytes into `buffer`; as above.
int32_t MpxSendLogSense(DsmZarvoDev *device, uint8_t page, uint8_t *buffer, uint32_t length,
                        ZarvoSCSIStatus_t *result);
