// The Fibre Channel adapters of the host from WMI: one "Vendor=...:
// Firmware=...:Model=..." entry per distinct adapter.
#include "oxav_serv/oxav_serv.h"
#include "serv_internal.h"

#include "qvwmi/wbemcli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Builds the adapter item by running the same WMI query twice. The first pass only counts
// instances, which sizes the heap texts; the second hands each instance to add_adapter, which
// appends its entry to the shared Joined buffer unless that text is already there. The finished
// texts go to the item as longValue and longDescription, past its fixed fields. Every other
// outcome but lack of memory leaves short fallback texts and still counts as success.
const char kQuery[] = "select * from MSFC_FCAdapterHBAAttributes";
const uint32_t kMaxAdapters = 100;
const size_t kEntryBytes = 120;
const size_t kDescriptionBytes = 200;

// Runs the query; `onAdapter` (when given) sees each instance. The count of
// instances, 0 when WMI fails.
uint32_t query_adapters(void (*onAdapter)(QvWbemObject *, void *), void *context)
{
    QvWbemServices *services = nullptr;
    if (QvWbemConnectServer("ROOT\\WMI", &services) != WBEM_S_NO_ERROR)
        return 0;
    QvWbemEnum *result = nullptr;
    uint32_t count = 0;
    if (QvWbemExecQuery(services, "WQL", kQuery, &result) == WBEM_S_NO_ERROR) {
        QvWbemObject *object = nullptr;
        while (QvWbemNext(result, &object) == WBEM_S_NO_ERROR && object) {
            count++;
            if (onAdapter)
                onAdapter(object, context);
            // Each instance is released before the next is asked for, so the callback must copy
            // what it needs.
            QvWbemReleaseObject(object);
        }
        QvWbemReleaseEnum(result);
    }
    QvWbemReleaseServices(services);
    return count;
}

struct Joined {
    char *text;
    size_t size;
    uint32_t entries;
};

void add_adapter(QvWbemObject *object, void *context)
{
    Joined *joined = static_cast<Joined *>(context);
    char vendor[128] = {}, firmware[128] = {}, model[128] = {};
    QvWbemGetString(object, "Manufacturer", vendor, sizeof vendor);
    QvWbemGetString(object, "FirmwareVersion", firmware, sizeof firmware);
    QvWbemGetString(object, "ModelDescription", model, sizeof model);
    char entry[kEntryBytes];
    // An entry holds at most 119 characters; a longer one is cut.
    if (snprintf(entry, sizeof entry, "Vendor=%s:Firmware=%s:Model=%s", vendor, firmware, model) < 0)
        return;
    if (strstr(joined->text, entry))
        return;
    size_t used = strlen(joined->text);
    // The 2 stands for a separator and the terminating null; an entry without room is left out
    // whole.
    if (used + strlen(entry) + 2 > joined->size)
        return;
    snprintf(joined->text + used, joined->size - used, "%s%s", used ? ";" : "", entry);
    joined->entries++;
}

} // namespace

int ServHbaItem(ServItem *item)
{
    uint32_t count = query_adapters(nullptr, nullptr);
    // Bounds the allocations below: at most 100 adapters, so 12000 and 20000 bytes.
    if (count > kMaxAdapters) {
        snprintf(item->value, sizeof item->value, "Not Available");
        snprintf(item->description, sizeof item->description, "Error while getting HBA details");
        return OXAV_SERV_SUCCESS;
    }
    if (count == 0) {
        snprintf(item->value, sizeof item->value, "Not Applicable");
        snprintf(item->description, sizeof item->description, "There are no HBAs available in the host");
        return OXAV_SERV_SUCCESS;
    }
    // Three adapters give 360 and 600 bytes; the larger share per adapter leaves room for the
    // words put before the value.
    size_t valueBytes = kEntryBytes * count, descriptionBytes = kDescriptionBytes * count;
    char *value = static_cast<char *>(calloc(1, valueBytes));
    char *description = static_cast<char *>(calloc(1, descriptionBytes));
    if (!value || !description) {
        free(value);
        free(description);
        return OXAV_SERV_NO_MEMORY;
    }
    Joined joined = {value, valueBytes, 0};
    // The set of adapters may have changed since the count, so add_adapter checks the buffer's
    // size and does not rely on the count.
    query_adapters(add_adapter, &joined);
    if (joined.entries == 0) {
        free(value);
        free(description);
        snprintf(item->value, sizeof item->value, "Not Available");
        snprintf(item->description, sizeof item->description, "There are no HBAs available in the host");
        return OXAV_SERV_SUCCESS;
    }
    snprintf(description, descriptionBytes, "The HBA manufacturers are : %s", value);
    // The item owns both texts from here on; ServFreeCollection frees them.
    item->longValue = value;
    item->longDescription = description;
    return OXAV_SERV_SUCCESS;
}
