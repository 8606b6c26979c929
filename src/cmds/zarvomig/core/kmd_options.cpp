// The migration programs' global options in their KMD record.
#include "kmd.h"

#include "oxav_mpapi/mpapi_status.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Converts between the options structure and the decimal text fields of a single KMD record. One
// table ties each field name to its flag, its structure member and its default, and both
// directions loop over it. Reading starts from the defaults and overwrites what the record
// supplies; writing collects the values that differ and either stores the record or deletes it.
uint32_t *error_or_local(uint32_t *error)
{
    static thread_local uint32_t unused;
    return error ? error : &unused;
}

KmdPair options_key()
{
    // The pair type has non-const pointers, but these are literals: the key must not be written to
    // or passed to Kmd_FreePairs.
    return {const_cast<char *>("tech"), const_cast<char *>("all")};
}

// The fields in the order they are written, with where each value lives and
// the value that an absent field means.
struct OptionField {
    const char *name;
    uint32_t flag;
    // The pointer to member lets one loop read or write any of the options.
    uint32_t KmdDavoOptions::*value;
    uint32_t absent;
};

// The order here is the order in the stored record, and the arrays in Kmd_SetDavoOptions take
// their size from this table.
constexpr OptionField kFields[] = {
    {"hostcopy_ceiling", KMD_OPT_HOSTCOPY_CEILING, &KmdDavoOptions::ceiling, 0},
    {"hostcopy_active_sessions", KMD_OPT_HOSTCOPY_ACTIVE_SESSIONS, &KmdDavoOptions::activeSessions, 8},
    {"hostcopy_ckpt_interval", KMD_OPT_HOSTCOPY_CKPT_INTERVAL, &KmdDavoOptions::checkpointInterval, 300},
    {"startup_in_progress", KMD_OPT_STARTUP_IN_PROGRESS, &KmdDavoOptions::startupInProgress, 0},
};

} // namespace

int Kmd_GetDavoOptions(KmdContext *context, KmdDavoOptions *options, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context) || !options) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    memset(options, 0, sizeof *options);
    // The defaults go in before the lookup, so the early return for a missing record already has
    // complete options.
    for (const OptionField &f : kFields)
        options->*f.value = f.absent;
    KmdPair key = options_key();
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    int result = Kmd_GetRecord(context, KMD_DAVO_OPTIONS, &key, &pairs, &count, error);
    // No record, or one without fields: every option has its default.
    if (*error == MPAPI_ERR_CANNOT_OPEN) {
        *error = 0;
        return 0;
    }
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < count; ++i)
        for (const OptionField &f : kFields)
            if (strcmp(pairs[i].name, f.name) == 0) {
                char *end = nullptr;
                // "30" is consumed to its end and gives 30; "30s" stops at the "s" and is ignored,
                // as is an empty string, where `end` does not move.
                unsigned long value = strtoul(pairs[i].value, &end, 10);
                // A value that is not a decimal number keeps the default.
                if (end != pairs[i].value && *end == '\0') {
                    options->*f.value = static_cast<uint32_t>(value);
                    // The flag lets a caller tell a stored value from a default that happens to be
                    // equal.
                    options->flags |= f.flag;
                }
            }
    Kmd_FreePairs(pairs, count);
    *error = 0;
    return 0;
}

int Kmd_SetDavoOptions(KmdContext *context, const KmdDavoOptions *options, uint32_t *error)
{
    error = error_or_local(error);
    if (Kmd_IsInvalid(context) || !options) {
        *error = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    // Each pair points into its row of `texts`, so both arrays must last until Kmd_SetRecord
    // returns. A 32-bit value needs at most 10 digits and a terminator, which fits in 16.
    char texts[sizeof kFields / sizeof kFields[0]][16];
    KmdPair pairs[sizeof kFields / sizeof kFields[0]];
    uint32_t count = 0;
    for (const OptionField &f : kFields) {
        // The `flags` word is not consulted, so the caller must fill in all the values. For
        // example, 8 sessions are left out, while 0 sessions are written as "0".
        uint32_t value = options->*f.value;
        // A default is stored as an absent field; a ceiling below 1 is none.
        bool absent = f.flag == KMD_OPT_HOSTCOPY_CEILING      ? value < 1
                      : f.flag == KMD_OPT_STARTUP_IN_PROGRESS ? value == 0
                                                              : value == f.absent;
        if (absent)
            continue;
        snprintf(texts[count], sizeof texts[count], "%u", f.flag == KMD_OPT_STARTUP_IN_PROGRESS ? 1u : value);
        pairs[count] = {const_cast<char *>(f.name), texts[count]};
        ++count;
    }
    KmdPair key = options_key();
    if (count > 0)
        return Kmd_SetRecord(context, KMD_DAVO_OPTIONS, &key, 0, pairs, count, error);
    int result = Kmd_DeleteRecord(context, KMD_DAVO_OPTIONS, &key, error);
    // Deleting a record that does not exist already gives the wanted state, so it counts as
    // success.
    if (result == 1 && *error == MPAPI_ERR_CANNOT_OPEN) {
        *error = 0;
        return 0;
    }
    return result;
}
