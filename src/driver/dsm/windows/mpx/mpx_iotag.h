// I/O tagging (application finger printing): arrays that publish a
// process-name table learn which application sent a read or write from a
// small tag the dispatch ORs into the CDB's group number (MpxTagCdb). These
// commands let user mode read an array's table, install its own lookup
// table of process ids and tags on an array, and set or clear the tags of
// paths.
//
// An array has finger printing when the module of its first path answers 1
// to switch 2; a module has it enabled while its appFpEnabled is 1. The
// tables live in the array data (MpxArrayData) and are read and replaced
// under its semaphore; a path's tag is one byte written without a lock and
// read by the dispatch per request.
//
// Locks: every command holds "pMpxRWSema" shared, so storage systems,
// volumes and paths stay in place; command 330 also holds the volume's
// rwSema shared while it walks the paths; command 331 takes "MpxLamSema"
// after it. An array data's semaphore is taken last.
#pragma once

#include <cstdint>

struct MpxStsys;

// Whether the storage system's array has finger printing on (its first
// path's module answers 1 to switch 2). Takes the module's own lock: not on
// the request path. The caller holds "pMpxRWSema".
int32_t MpxStsysHasAppFp(MpxStsys *stsys);

// The commands (an OxsStatus each; the record is in system memory, buffer
// addresses in it are the caller's). PASSIVE_LEVEL.
uint32_t MpxIocmdGetArrayPntHeader(void *record, uint32_t length);         // 324, MpxPntHeaderRequest
uint32_t MpxIocmdGetArrayPntData(void *record, uint32_t length);           // 325, MpxPntDataRequest
uint32_t MpxIocmdSetArrayLookupTableData(void *record, uint32_t length);   // 326, MpxLookupTableRequest
uint32_t MpxIocmdGetIoTaggingState(void *record, uint32_t length);         // 329, MpxIoTaggingState
uint32_t MpxIocmdSetIoTagIndexOnVol(void *record, uint32_t length);        // 330, MpxSetIoTagIndex
uint32_t MpxIocmdGetAppFpSupport(void *record, uint32_t length);           // 331, MpxAppFpSupport
uint32_t MpxIocmdClearHostArrayIoTags(void *record, uint32_t length);      // 332, MpxClearIoTags
uint32_t MpxIocmdGetIoTagSupportedArraysSn(void *record, uint32_t length); // 333, MpxIoTagArraysRequest
