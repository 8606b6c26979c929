// The multipath pseudo devices by name, the product version, and the two
// exports that only keep their places in the library's interface.
#include "pn/oxazarpn.h"
#include "pn_internal.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The multipath driver's modules, one per array class, in class order.
const char *const kVolumeModules[] = {"Mp", "Mpc", "Mpaa", "Mpap"};
const uint32_t kVolInfoByInstanceCommand = 1;
// Answered past a module's last instance.
const uint32_t kPastLastInstance = 3;

} // namespace

extern "C" int qvListVolumes(int *count, char names[][OXAV_PN_VOLUME_NAME_BYTES])
{
    if (!count || (*count > 0 && !names))
        return 1;
    PnCloseNameLookup();
    BaseCtlHandle handle;
    if (PnPrepareHandle(&handle) != 0)
        return 1;
    MpxVolInfoByInstance *block = static_cast<MpxVolInfoByInstance *>(malloc(sizeof(MpxVolInfoByInstance)));
    if (!block) {
        BaseCtlClose(&handle);
        return 1;
    }
    int capacity = *count;
    int found = 0;
    int result = 0;
    for (uint32_t module = 0; module < 4 && result == 0; module++) {
        for (uint64_t instance = 0;; instance++) {
            memset(block, 0, sizeof *block);
            block->instance = instance;
            block->extensionClass = module;
            uint32_t status = 0;
            int sent = BaseCtlIocmd(&handle, kVolumeModules[module], kVolInfoByInstanceCommand, block,
                                    sizeof *block, &status);
            if (sent == -3 && (status == OXS_STATUS_UNAVAILABLE || status == kPastLastInstance))
                break;
            if (sent == -3 && status == OXS_STATUS_NO_SUCH_VOLUME)
                continue;
            if (sent != 0) {
                result = 1;
                break;
            }
            if (found < capacity)
                oxavPnMakePathName(block->info.pseudoUserDevice, names[found]);
            found++;
        }
    }
    free(block);
    BaseCtlClose(&handle);
    PnCloseNameLookup();
    if (result == 0)
        *count = found;
    return result;
}

extern "C" int qvGetVersion(char *version)
{
    if (!version)
        return 211;
    strcpy(version, "Unknown Version.");
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Oxa\\Quorvanel", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 211;
    // At most 64 characters and the terminator: a longer value, or one that is
    // not text, leaves the field as it was.
    char value[OXAV_PN_VERSION_BYTES] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS st = RegQueryValueExA(key, "FullVersion", nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || type != REG_SZ || memchr(value, '\0', sizeof value) == nullptr)
        return 211;
    strcpy(version, value);
    return 0;
}

extern "C" int oxavPnListStorageDevices(void)
{
    return 7;
}

extern "C" int oxavCreateDiskPseudoDevice(void)
{
    return 1;
}
