// The technology tables and the TEST technology.
#include "wolt_tech.h"
#include "wolt_detail.h"
#include "wolt_hostcopy.h"

#include "oxav_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using wolt::engine_error;
using wolt::or_local;

namespace
{

// TEST has no driver work to do after a setup, but the slot is a required one, so this reports
// success with the detail cleared.
uint32_t test_after_setup(WoltMigrationRecord *, uint32_t *detail)
{
    uint32_t local = 0;
    *or_local(detail, local) = 0;
    return 0;
}

WoltTechOps test_ops()
{
    WoltTechOps ops;
    // The zeroing leaves the slots not assigned below null, among them startCopy, commit and
    // abort. The step code takes a null slot as success, so a TEST migration passes those points
    // without any work.
    memset(&ops, 0, sizeof ops);
    ops.setup = WoltTest_Setup;
    ops.afterSetup = test_after_setup;
    ops.query = WoltTest_Query;
    return ops;
}

// The tables of the technologies this build carries; the others come with
// their own libraries.
const WoltTechOps kTestOps = test_ops();

} // namespace

uint32_t WoltTech_GetOps(int32_t techType, WoltTechOps *ops, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    if (ops)
        memset(ops, 0, sizeof *ops);
    // Filled only for WOLT_TECH_HOSTCOPY. `table` may point at this local, so its contents have to
    // be copied out before the function returns.
    WoltTechOps hostCopy;
    const WoltTechOps *table = nullptr;
    if (techType == WOLT_TECH_TEST) {
        table = &kTestOps;
    } else if (techType == WOLT_TECH_HOSTCOPY) {
        WoltHostCopy_GetOps(&hostCopy);
        table = &hostCopy;
    }
    // Types 3, 4, 6 and 8 match neither branch and leave `table` null. A null `ops` ends here too,
    // with the same detail.
    if (!table || !ops) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 4105, "Internal Error: Invalid TechType (%d)",
                 techType);
        *detail = WOLT_E_TECH_TYPE;
        return WOLT_ERROR;
    }
    *ops = *table;
    *detail = 0;
    return 0;
}

uint32_t WoltTest_Setup(const char *sourceName, const char *targetName, const struct WoltArrayDeviceInfo *,
                        const struct WoltArrayDeviceInfo *, const struct MigCliSetupParams *, uint32_t *flags,
                        void **area, int32_t *areaLength, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    // The area holds two 80-byte name fields, 160 bytes together. On success ownership passes out
    // through `area`; the failure path frees it here.
    char *names = static_cast<char *>(calloc(1, WOLT_TEST_AREA_BYTES));
    if (!names || !flags || !area || !areaLength) {
        free(names);
        *detail = WOLT_E_NO_MEMORY;
        return WOLT_ERROR;
    }
    // Each name is cut to 79 characters and a terminator, so a long source name cannot run into
    // the target's field at offset 80.
    snprintf(names, 80, "%s", sourceName ? sourceName : "");
    snprintf(names + 80, 80, "%s", targetName ? targetName : "");
    *area = names;
    *areaLength = WOLT_TEST_AREA_BYTES;
    // Only the presence of the variables counts, not their values.
    *flags = (getenv("WOLT_SHIM_CLONING_OFF") ? 0 : WOLT_FLAG_ENGINE_CLONES) |
             (getenv("WOLT_SHIM_CLEANUP_OFF") ? 0 : WOLT_FLAG_SCRUB);
    return 0;
}

uint32_t WoltTest_Query(WoltMigrationRecord *, int ask, WoltQueryResult *result, uint32_t *detail)
{
    uint32_t local = 0;
    detail = or_local(detail, local);
    *detail = 0;
    if (!result)
        return 0;
    if (ask) {
        // Base 0 accepts decimal, hex and octal: "50" and "0x32" both give 50. Text without digits
        // gives 0, and an unset variable means fully copied, 100.
        const char *percent = getenv("WOLT_SHIM_PCT_INSYNC");
        result->percent = percent ? static_cast<int32_t>(strtoul(percent, nullptr, 0)) : 100;
    }
    result->throttle = -1;
    return 0;
}
