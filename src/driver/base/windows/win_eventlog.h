// The base driver's message ids and its event-log entry writer (the table
// itself is in win_messages.cpp, part of the driver image only).
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#define ZARVO_WIN_MSG_DRIVER_LOADED 0x40080002u // "Quorvanel %2 driver loaded."
#define ZARVO_WIN_MSG_NO_PSEUDO_BUS 0xC0080005u // pseudo bus cannot be configured
#define ZARVO_WIN_EVENTLOG_MAX_ENTRY 240u

// Writes an error-log entry for ioObject (a driver or device object) with
// `count` insertion strings taken from `strings`, consecutive NUL-terminated
// narrow strings. An entry too large for the event log falls back to the
// narrow strings in its dump data with placeholders "@1" ... as insertion
// strings, or is dropped when even that does not fit.
void ZarvoWinWriteEventLog(void *ioObject, uint32_t errorCode, uint32_t uniqueValue, NTSTATUS finalStatus,
                           uint32_t dumpWord, uint32_t count, const char *strings);
