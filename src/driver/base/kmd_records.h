// KMD records in memory: the persistent key/value records that extension
// drivers load from the registry at their initialisation and then query.
//
// The table is a circular list of properties, each with a circular list of
// records in the order they were added. Every operation runs under zarvoLock
// at PASSIVE_LEVEL; allocations happen with the lock released and never fail
// (they wait). Property and field names compare exactly, case-sensitively.
#pragma once

#include <cstdint>

#include "cirlist.h"

// One field: name and value, both NUL-terminated. In a record both are the
// record's own copies; a missing value is stored as the empty string.
struct KmdField {
    const char *name;
    const char *value;
};

// The fields handed to ZxKmdAddRecord.
struct KmdFieldList {
    uint32_t count;
    const KmdField *fields;
};

// One record (non-paged pool "OxaA").
struct KmdRecord {
    ZarvoLe links; // its property's list of records
    KmdField *pairs;
    uint32_t count;
};

// Copies the fields into a new record appended to the property, creating
// the property when it is absent. Never null.
KmdRecord *ZxKmdAddRecord(const char *property, const KmdFieldList *fields);
// Unlinks and frees a record of the property (nothing when the property or
// the record is not there); a property left without records goes too.
void ZxKmdDeleteRecord(const char *property, KmdRecord *record);
// The first record of the property whose first field named selector->name
// has the value selector->value; a null selector gives the first record.
// Null when none. The record stays valid until it is deleted.
KmdRecord *ZxKmdLookupRecord(const char *property, const KmdField *selector);
// Frees every property and record (the core's finalisation).
void ZxKmdFreeAll(void);
