// Migration-state handling of DAVO: the version handshakes, the migration
// node's recovery or abort, and a cluster disk's migration followed on the
// other nodes (funnel, saved mappings, target blocked, swap at commit, all
// undone at cleanup).
#include "davo.h"
#include "oxav_util_clus.h"

#include "kmd.h"
#include "oxav_core.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "wolt_api.h"
#include "wolt_qv.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winbase.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Takes 80 hex digits from position 48, which is bytes 24 to 63 of the identity, and turns them to
// upper case. The result is the "did" key of the KMD records; the caller's buffer needs 81
// characters.
void didOf(const OxsDevIdUnion *identity, char *did)
{
    char full[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(identity), full);
    for (int i = 0; i < 80; ++i) {
        char c = full[48 + i];
        did[i] = c >= 'a' && c <= 'f' ? char(c - 32) : c;
    }
    did[80] = 0;
}

// A character that is not a hex digit counts as 0, so a malformed text is not reported but
// converts to different bytes.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// Returns the first pair with exactly this name. The value still belongs to the pairs, so it must
// be used before Kmd_FreePairs.
const char *pairValue(const KmdPair *pairs, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (pairs[i].name && std::strcmp(pairs[i].name, name) == 0)
            return pairs[i].value;
    return nullptr;
}

// Saves the device's "dev_conf" fields as its "umd_dev_conf" record once.
// 0 saved or already there; 2 no "dev_conf" record; else the failure.
int saveInitial(const char *did, uint32_t *detail)
{
    KmdPair key = {const_cast<char *>("did"), const_cast<char *>(did)};
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    // A record that is not there reads as success with no pairs.
    if (Kmd_GetRecord(g_woltKmd, "umd_dev_conf", &key, &pairs, &count, detail) == 0 && count > 0) {
        // An existing record is left alone, so the saved values remain those of the first call
        // even though this runs each time the state is handled.
        Kmd_FreePairs(pairs, count);
        return 0;
    }
    Kmd_FreePairs(pairs, count);
    // Both are reset so that a failed second read does not leave the freed pairs to be freed
    // again.
    pairs = nullptr;
    count = 0;
    int result = Kmd_GetRecord(g_woltKmd, "dev_conf", &key, &pairs, &count, detail);
    // A failed read and a missing record both give 2, which the caller takes as a device this
    // server does not know.
    if (result != 0 || count < 1) {
        Kmd_FreePairs(pairs, count);
        return 2;
    }
    // Writes all fields of "dev_conf" under the same key, so the saved record is a full copy.
    result = Kmd_SetRecord(g_woltKmd, "umd_dev_conf", &key, 1, pairs, count, detail);
    Kmd_FreePairs(pairs, count);
    return result == 0 ? 0 : result;
}

// The user device number a saved record holds in "uid_attop".
int savedUserDev(const char *did, int32_t *userDev)
{
    KmdPair key = {const_cast<char *>("did"), const_cast<char *>(did)};
    KmdPair *pairs = nullptr;
    uint32_t count = 0, detail = 0;
    if (Kmd_GetRecord(g_woltKmd, "umd_dev_conf", &key, &pairs, &count, &detail) != 0 || count == 0) {
        Kmd_FreePairs(pairs, count);
        return 1;
    }
    const char *top = pairValue(pairs, count, "uid_attop");
    // The 1 stays if the record has no "uid_attop", the same answer as for no record at all. 2
    // means the field is there but is not a hexadecimal number.
    int result = 1;
    if (top) {
        char *end = nullptr;
        unsigned long v = std::strtoul(top, &end, 16);
        // The whole text must be consumed: "1F" gives 31, while "1G" stops at the G and an empty
        // text does not move end, so both are refused.
        if (end != top && *end == 0) {
            *userDev = static_cast<int32_t>(v);
            result = 0;
        } else {
            result = 2;
        }
    }
    Kmd_FreePairs(pairs, count);
    return result;
}

// A failed read counts as no record. The count is tested too, because a missing record is not an
// error to Kmd_GetRecord.
bool hasRecord(const char *did, const char *property)
{
    KmdPair key = {const_cast<char *>("did"), const_cast<char *>(did)};
    KmdPair *pairs = nullptr;
    uint32_t count = 0, detail = 0;
    bool found = Kmd_GetRecord(g_woltKmd, property, &key, &pairs, &count, &detail) == 0 && count > 0;
    Kmd_FreePairs(pairs, count);
    return found;
}

// The library's KMD context, opened when needed.
int kmdOpen(uint32_t *detail)
{
    if (g_woltKmd)
        return 0;
    return WoltQV_KmdOpen(detail);
}

// Having no open context is success, so each path can call this without checking first. A failure
// is reported here and also returned.
int kmdClose(uint32_t *detail)
{
    if (!g_woltKmd)
        return 0;
    int result = WoltQV_KmdClose(detail);
    if (result != 0)
        WoltQV_ReportError("kmd close failed", result, *detail);
    return result;
}

} // namespace

// Each pair of digits makes one byte: "60a9" gives 0x60 and 0xA9, and the remaining bytes stay 0.
// It stops after 64 bytes and drops a single digit left at the end. The first digit is tested
// before the second, so the loop does not read past the terminating zero.
void WoltClus_HexToDeviceId(const char *text, OxsDevIdUnion *identity)
{
    auto *bytes = reinterpret_cast<uint8_t *>(identity);
    std::memset(bytes, 0, 64);
    for (int i = 0; i < 64 && text && text[2 * i] && text[2 * i + 1]; ++i)
        bytes[i] = static_cast<uint8_t>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
}

// Returns 0 for a supported version and 1 otherwise. The registry value replaces the built-in text
// when it can be read as a string; otherwise the built-in version decides and passes the check.
int DavoCheckProductVersion(DavoResourceEntry *entry)
{
    char text[64] = "6.4.0.0.0.220";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\OXA\\Quorvanel", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        // One byte is held back from the size because a registry string need not end in a zero;
        // the cleared buffer then supplies it.
        char value[64] = {};
        DWORD type = 0, size = sizeof value - 1;
        if (RegQueryValueExA(key, "FullVersion", nullptr, &type, reinterpret_cast<BYTE *>(value), &size) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            std::snprintf(text, sizeof text, "%s", value);
        RegCloseKey(key);
    }
    int v[6] = {};
    // Parts missing from the text stay 0, so "6.4" is read as 6.4.0.
    std::sscanf(text, "%d.%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    // Refuses a major version below 5, a minor version of 5 under any major, and 5.7.0. So 5.7.1
    // and 6.4 pass, while 6.5 does not.
    if (v[0] < 5 || v[1] == 5 || (v[0] == 5 && v[1] == 7 && v[2] < 1)) {
        DAVO_LOG(entry, LOG_ERROR, u"Not supported version of Quorvanel was found: %1!u!.%2!u!.%3!u!", v[0],
                 v[1], v[2]);
        return 1;
    }
    return 0;
}

// Asks the DAVO instance on another node for its version text. Version 6.4 gives 0. Any other
// version, or a node that does not know the request, gives 100 with detail 106; other failures
// give 100 with detail 107. The request goes across the cluster, so the caller makes it without
// holding the lock.
uint32_t DavoQueryNodeVersion(HRESOURCE resource, HNODE node, uint32_t *detail)
{
    WCHAR small[2] = {};
    DWORD bytes = 0;
    DWORD status = ClusterResourceControl(resource, node, DAVO_GET_VERSION, nullptr, 0, small, 4, &bytes);
    WCHAR *reply = small;
    WCHAR *grown = nullptr;
    // The first call offers just 4 bytes. When the reply is longer, the needed size comes back and
    // the request is repeated with a buffer of that size.
    if (status == ERROR_MORE_DATA && bytes > 0) {
        // The two extra zeroed bytes end the text even if the reply brings no terminator. If there
        // is no memory, the status stays ERROR_MORE_DATA and the query fails with 107.
        grown = static_cast<WCHAR *>(std::calloc(1, bytes + 2));
        if (grown) {
            reply = grown;
            status =
                ClusterResourceControl(resource, node, DAVO_GET_VERSION, nullptr, 0, grown, bytes, &bytes);
        }
    }
    uint32_t result = 0;
    *detail = 0;
    if (status != ERROR_SUCCESS) {
        result = 100;
        *detail = status == ERROR_INVALID_FUNCTION ? 106 : 107;
    } else {
        char text[64];
        DavoNarrow(reply, text, sizeof text);
        int v[6] = {};
        std::sscanf(text, "%d.%d.%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
        if (v[0] != 6 || v[1] != 4) {
            result = 100;
            *detail = 106;
        }
    }
    std::free(grown);
    return result;
}

// Brings this node in line with a migration run elsewhere. Active and committed first turn on
// funneling and save both mappings; active then blocks the target, and committed swaps the
// mappings. Cleanup undoes these steps. Either way the outcome goes into this node's status word.
// KMD must open first, since the saved mappings live there.
uint32_t WoltOnlineHandlerNonMigNode_ClusterDisk(DavoResourceEntry *entry, uint32_t *detail)
{
    *detail = 0;
    int result = kmdOpen(detail);
    if (result != 0) {
        DAVO_LOG(entry, LOG_ERROR, u"unable to open kdm: error:%1!u!:%2!u!\n", result, *detail);
        return static_cast<uint32_t>(result);
    }
    bool opened = false;
    uint32_t ignored = 0;
    DavoDriverOpen(&opened);
    OxsDevIdUnion source{}, target{};
    DavoIdentities(entry, &source, &target);
    char srcDid[81], tgtDid[81];
    didOf(&source, srcDid);
    didOf(&target, tgtDid);
    // The upper half is a fixed tag and the lower half the migration's handle, so handle 5 gives
    // 0x0000032100000005. Cleanup computes the same key and so refers to the same migration as the
    // calls that set things up.
    uint64_t key = (uint64_t(0x321) << 32) | DavoHandleNumber(entry);
    uint32_t state = entry->props.mig_state;
    DAVO_LOG(entry, LOG_INFORMATION, u"Function: %1!S!(), Line: %2!d!, Got mig_state:%3!d! \n",
             u"WoltOnlineHandlerNonMigNode_ClusterDisk", __LINE__, state);
    LPCWSTR srcText = entry->props.source_id ? entry->props.source_id : u"";
    LPCWSTR tgtText = entry->props.target_id ? entry->props.target_id : u"";
    result = 0;
    if (state == WoltClusActive || state == WoltClusCommitted) {
        // Set by a failure to skip the remaining steps while still reaching the KMD close and the
        // status update below. An early return would miss both.
        bool done = false;
        result = WoltQV_SetDeviceFunneling(&source, 1, key, detail);
        if (result == 0)
            result = WoltQV_SetDeviceFunneling(&target, 1, key, detail);
        if (result != 0) {
            WoltQV_ReportError("Failed to set funnel state", result, *detail);
            DAVO_LOG(entry, LOG_ERROR, u"Cannot set funnel state in non-mig node: error:%1!x!:%2!x!\n",
                     result, *detail);
            done = true;
        } else {
            Oxav_Log("DAVO", 3, "API", -1, 7005, "Successful call to turn %s funneling", "ON");
        }
        if (!done) {
            int saved = saveInitial(srcDid, detail);
            // Without a record of the source there is nothing to migrate from on this node, so
            // this ends with error 100.
            if (saved == 2) {
                DAVO_LOG(entry, LOG_ERROR,
                         u"Source device '%1' is unknown to this server: error:%2!x!:%3!x! \n", srcText, 100,
                         *detail);
                result = 100;
                done = true;
            } else if (saved != 0) {
                DAVO_LOG(entry, LOG_ERROR,
                         u"Unable to save initial device mapping for src:'%1': error:%2!x!:%3!x! \n", srcText,
                         saved, *detail);
                result = saved;
                done = true;
            } else {
                DAVO_LOG(entry, LOG_INFORMATION, u"Initial device mapping for src '%1' was saved\n", srcText);
            }
        }
        if (!done) {
            int saved = saveInitial(tgtDid, detail);
            if (saved == 2) {
                // The access control call below writes to the same detail, so the lookup's code is
                // kept here and put back afterwards. If the lookup left none, a fixed code stands
                // in, which keeps the failure from having detail 0.
                uint32_t lookup = *detail ? *detail : 0xEBAD002u;
                DAVO_LOG(entry, LOG_INFORMATION,
                         u"Tgt device '%1' is not connected to this server yet: error:%2!x!:%3!x!\n", tgtText,
                         1, lookup);
                // The target is not known here yet, but access control is still requested for it
                // with scope 2. The outcome is not checked, since this path returns 1 in any case.
                WoltQV_SetAccessControl(&target, 3, key, 2, detail);
                result = 1;
                *detail = lookup;
                done = true;
            } else if (saved != 0) {
                DAVO_LOG(entry, LOG_ERROR,
                         u"Unable to save initial device mapping for tgt '%1': error:%2!x!:%3!x! \n", tgtText,
                         saved, *detail);
                result = saved;
                done = true;
            } else {
                DAVO_LOG(entry, LOG_INFORMATION, u"Initial device mapping for tgt '%1' was saved\n", tgtText);
            }
        }
        if (!done && state == WoltClusActive) {
            // The two scopes are set by separate calls, and the second is tried even if the first
            // fails. The first failure decides the result.
            int kernel = WoltQV_SetAccessControl(&target, 3, key, 1, detail);
            if (kernel != 0)
                DAVO_LOG(entry, LOG_WARNING,
                         u"Unable to set kernel AccessControl on target device error:%1!x!:%2!x!\n", kernel,
                         *detail);
            int record = WoltQV_SetAccessControl(&target, 3, key, 2, detail);
            if (record != 0)
                DAVO_LOG(entry, LOG_WARNING,
                         u"Unable to setAccessControl on target device error:%1!x!:%2!x!\n", record, *detail);
            result = kernel != 0 ? kernel : record;
        }
        if (!done && state == WoltClusCommitted) {
            int32_t srcDev = 0, tgtDev = 0;
            // The numbers come from the saved records, not from the current configuration, so a
            // repeated pass hands the swap the same numbers as the first.
            int s = savedUserDev(srcDid, &srcDev);
            int t = savedUserDev(tgtDid, &tgtDev);
            // A missing record or field on either device is handled before an unreadable number.
            // Both end with 100, and no access control has been changed at that point.
            if (t == 1 || s == 1) {
                DAVO_LOG(entry, LOG_ERROR, u"unable to read tgt userdev from registry \n");
                result = 100;
                *detail = 0xFFFFFFFFu;
            } else if (t == 2 || s == 2) {
                DAVO_LOG(entry, LOG_ERROR, u"unable to read src userdev from registry \n");
                result = 100;
                *detail = 0xFFFFFFFFu;
            } else {
                // The order protects the data: the source is blocked before the swap, and the
                // target is opened, with mode 0, only after the swap has succeeded. If the swap
                // fails, the source stays blocked and the target is not released.
                result = WoltQV_SetAccessControl(&source, 3, key, 3, detail);
                if (result != 0) {
                    DAVO_LOG(entry, LOG_ERROR, u"unable to setAccessControl on source error:%1!u!:%2!u! \n",
                             result, *detail);
                } else {
                    // Through the engine's wrapper, which hands the swap this
                    // library's driver connection.
                    result = WoltQV_SwapMappings(&source, srcDev, &target, tgtDev, 0, detail);
                    if (result != 0) {
                        DAVO_LOG(entry, LOG_ERROR, u"Unable to swap device mapping error:%1!u!:%!u! \n",
                                 result, *detail);
                    } else {
                        // clang-format off
                        DAVO_LOG(entry, LOG_INFORMATION,
                                 u"Function:%1!S!(), Line: %2!d!, WoltQV_SwapMappings() Succeeded. rc: %3!u!, Err: %4!u!. \n",
                                 u"WoltOnlineHandlerNonMigNode_ClusterDisk", __LINE__, 0, *detail);
                        // clang-format on
                        *detail = 0;
                        result = WoltQV_SetAccessControl(&target, 0, key, 3, detail);
                        if (result != 0)
                            DAVO_LOG(entry, LOG_ERROR,
                                     u"Unable to setAccessControl(0) on source error:%1!u!:%2!u! \n", result,
                                     *detail);
                    }
                }
            }
        }
        // Closing gets a detail of its own so that it cannot overwrite the one from an earlier
        // failure. A close error counts only when everything else succeeded.
        uint32_t closeDetail = 0;
        int closed = kmdClose(&closeDetail);
        if (closed != 0 && result == 0) {
            result = closed;
            *detail = closeDetail;
        }
        // A successful call may have left a value behind, so the detail is cleared to agree with
        // the result.
        if (result == 0)
            *detail = 0;
        // On success the word moves to the new state. On failure it keeps the old state and gains
        // the detail, so the cluster can see how far this node got.
        DAVOSetMigNodeStatus(entry, g_davo.nodeId, state, static_cast<uint32_t>(result), detail);
    } else if (state == WoltClusCleanup) {
        DWORD *word = DavoNodeStatusSlot(entry, g_davo.nodeId);
        // This node has already recorded its cleanup, so there is nothing left to undo. The status
        // call below then finds the state unchanged and writes nothing.
        if (word && DavoStatusState(*word) == WoltClusCleanup) {
            kmdClose(detail);
            *detail = 0;
            DAVOSetMigNodeStatus(entry, g_davo.nodeId, WoltClusCleanup, 0, detail);
        } else {
            // Each undo step runs only if the one before it succeeded. After a failure the status
            // word does not move to cleanup, so the next pass misses the shortcut above and starts
            // again from this first step.
            result = WoltQV_SetAccessControl(&source, 0, key, 3, detail);
            if (result != 0)
                DAVO_LOG(entry, LOG_ERROR, u"Unable to remove access control on source, error:%1!x!:%2!x! \n",
                         result, *detail);
            if (result == 0) {
                result = WoltQV_SetAccessControl(&target, 0, key, 3, detail);
                if (result != 0)
                    DAVO_LOG(entry, LOG_ERROR,
                             u"Unable to remove access control on target, error:%1!x!:%2!x! \n", result,
                             *detail);
            }
            const char *dids[2] = {srcDid, tgtDid};
            // A record that is already gone is not an error, so a cleanup that stopped halfway can
            // be repeated. The loop ends at the first failure, which leaves the target's record in
            // place if the source's could not be removed.
            for (int i = 0; i < 2 && result == 0; ++i) {
                KmdPair k = {const_cast<char *>("did"), const_cast<char *>(dids[i])};
                if (!g_woltKmd) {
                    result = -2;
                    *detail = 0xEBAD001u;
                } else if (hasRecord(dids[i], "umd_dev_conf")) {
                    result = Kmd_DeleteRecord(g_woltKmd, "umd_dev_conf", &k, detail);
                }
                if (result != 0)
                    DAVO_LOG(entry, LOG_ERROR,
                             i == 0 ? u"Unable to remove source umd entry, error:%1!x!:%2!x! \n"
                                    : u"Unable to remove tgt umd entry, error:%1!x!:%2!x! \n",
                             result, *detail);
            }
            if (result == 0) {
                // Funneling is cleared last, for both devices in one call, once access control and
                // the saved records are gone.
                result = WoltQV_SetFunneling(&source, &target, 0, key, detail);
                if (result != 0)
                    DAVO_LOG(entry, LOG_INFORMATION,
                             u"Cannot clear funnel state in non-mig node: error:%1!x!:%2!x!\n", result,
                             *detail);
            }
            uint32_t closeDetail = 0;
            int closed = kmdClose(&closeDetail);
            if (closed != 0 && result == 0) {
                result = closed;
                *detail = closeDetail;
            }
            if (result == 0)
                *detail = 0;
            DAVOSetMigNodeStatus(entry, g_davo.nodeId, WoltClusCleanup, static_cast<uint32_t>(result),
                                 detail);
        }
    }
    // A state that neither branch handles has still opened KMD at the top, so it is closed here.
    // The separate variable keeps this from touching the caller's detail.
    if (g_woltKmd && state != WoltClusActive && state != WoltClusCommitted && state != WoltClusCleanup)
        kmdClose(&ignored);
    DavoDriverClose(opened);
    return static_cast<uint32_t>(result);
}

// On a node other than the migration node this follows the state, provided the installed product
// version is supported. On the migration node it acts only when going online: a committed
// migration is recovered and one in another state is aborted.
uint32_t WoltOnlineHandler_ClusterDisk(DavoResourceEntry *entry, int online, uint32_t *detail)
{
    if (!DavoIsMigrationNode(entry)) {
        if (DavoCheckProductVersion(entry) != 0)
            return 0;
        uint32_t result = WoltOnlineHandlerNonMigNode_ClusterDisk(entry, detail);
        // Before the commit the mappings have not been swapped here, so a failure must not keep
        // the resource from coming online. It still stands in the node's status word. In the
        // committed state the error is passed on.
        if (result != 0 && online && entry->props.mig_state != WoltClusCommitted) {
            DAVO_LOG(entry, LOG_INFORMATION,
                     u"Ignore errors related to cluster migration because it's not in RFF state.\n");
            return 0;
        }
        return result;
    }
    if (!online)
        return 0;
    uint32_t handle = DavoHandleNumber(entry);
    if (entry->props.mig_state == WoltClusCommitted) {
        uint32_t code = 0;
        // The engine call runs with the lock released and works on a local copy of the handle.
        // Code 8 is logged like a success, and a real failure is logged without failing the
        // resource, as 0 is returned either way.
        uint32_t result = DavoUnlocked([&] { return WoltApi_Recover(&handle, &code); });
        if (result != 0 && code != 8)
            DAVO_LOG(entry, LOG_ERROR, u"Failed to recover migration in RFF state. hd: %1!u!\n", handle);
        else
            DAVO_LOG(entry, LOG_INFORMATION, u"Migration is in RFF state. hd: %1!u!\n", handle);
        return 0;
    }
    uint32_t code = 0;
    // Abort is tried for every state other than committed. A failure with code 4 counts as
    // success, and code 7 leads to a recovery attempt whose outcome is logged but does not affect
    // the result. Other failures are returned.
    uint32_t result = DavoUnlocked([&] { return WoltApi_Abort(&handle, &code); });
    if (result != 0 && code == 4) {
        result = 0;
    } else if (result != 0 && code == 7) {
        uint32_t recovery = 0;
        DavoUnlocked([&] { return WoltApi_Recover(&handle, &recovery); });
        DAVO_LOG(entry, LOG_INFORMATION, u"Attempt to recover migration hd: %1!u! : error: %2!u!\n", handle,
                 recovery);
        result = 0;
    }
    *detail = code;
    if (result != 0)
        DAVO_LOG(entry, LOG_WARNING, u"Unable to Abort migration hd: %1!u! : error: %2!u!:%3!u!\n", handle,
                 result, code);
    else
        DAVO_LOG(entry, LOG_INFORMATION,
                 u"Migration was aborted or is in invalid state to perform abort. hd: %1!u!\n", handle);
    return result;
}

// A node other than the migration node first makes sure that the migration node answers with a
// matching DAVO version. If it does not, or cannot be reached, 0 is returned and nothing is done
// here, so the resource is not failed. After that the type of migration selects the handler.
uint32_t DavoHandleMigrationState(DavoResourceEntry *entry, int online, uint32_t *detail)
{
    *detail = 0;
    if (!DavoIsMigrationNode(entry)) {
        LPWSTR name = nullptr;
        // The lock is released below, and DavoReadProps could then free the property text, so the
        // id is copied first. It is cut to 15 characters, and the cleared buffer supplies the
        // terminating zero.
        WCHAR id[16] = {};
        for (int i = 0; i < 15 && entry->props.mig_node_id && entry->props.mig_node_id[i]; ++i)
            id[i] = entry->props.mig_node_id[i];
        HRESOURCE resource = entry->resource;
        // The lookup, the opening of the node and the version request may each wait on the
        // cluster, so they share one section without the lock. The node handle is closed inside
        // it, while the name is released afterwards on every path.
        uint32_t result = DavoUnlocked([&]() -> uint32_t {
            DWORD found = OxavUtilClus_GetNodeNameById(id, &name);
            if (found != ERROR_SUCCESS)
                return 100;
            HNODE node = OpenClusterNode(entry->cluster, name);
            if (!node)
                return 100;
            uint32_t d = 0;
            uint32_t r = DavoQueryNodeVersion(resource, node, &d);
            CloseClusterNode(node);
            return r;
        });
        LocalFree(name);
        if (result != 0) {
            DAVO_LOG(entry, LOG_ERROR, u"Migration node has old DAVO dll version.\n");
            return 0;
        }
    }
    switch (entry->props.mig_type) {
    case 1:
        return WoltOnlineHandler_ClusterDisk(entry, online, detail);
    case 2:
        // This type has no device work here. It reports a possible change of the cluster
        // configuration, and only when going online on the node that owns the resource.
        if (DavoCheckProductVersion(entry) == 0 && online) {
            WCHAR owner[64] = {};
            DWORD cch = 64;
            CLUSTER_RESOURCE_STATE s = DavoUnlocked(
                [&] { return GetClusterResourceState(entry->resource, owner, &cch, nullptr, nullptr); });
            char computer[32] = {};
            DWORD size = sizeof computer;
            GetComputerNameA(computer, &size);
            // Without a known state the owner's name cannot be relied on, so this node is not
            // taken as the owner. Otherwise both names are compared without regard to case, up to
            // 16 characters, which covers a computer name of at most 15.
            bool owns = s != ClusterResourceStateUnknown;
            for (int i = 0; owns && i < 16 && (computer[i] || owner[i]); ++i) {
                char a = computer[i], b = static_cast<char>(owner[i]);
                if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b))
                    owns = false;
            }
            if (owns) {
                // Only the first character counts, so "1" and "10" both switch the report off.
                const char *guarantee = std::getenv("DAVO_USER_GUARANTEE_CLUS_CONFIG");
                if (guarantee && guarantee[0] == '1')
                    // clang-format off
                    DAVO_LOG(entry, LOG_INFORMATION,
                             u"Do not report cluster configuration change on open/close because user specified DAVO_USER_GUARANTEE_CLUS_CONFIG.\n");
                // clang-format on
                else if (DavoHandleInstallEvictNode(entry) != ERROR_SUCCESS) {
                    // A failed report is logged, but the resource still comes online, because 0 is
                    // returned.
                    DAVO_LOG(
                        entry, LOG_ERROR,
                        u"Failed to report device fault due to possible cluster configuration change.\n");
                    return 0;
                }
            }
        }
        return 0;
    // An unknown type gives 100 with detail 95, which DavoResTypeOn_Offline turns into the failed
    // state.
    default:
        *detail = 95;
        return 100;
    }
}
