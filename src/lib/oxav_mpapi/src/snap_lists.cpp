// The item operations of the snapshot's volume, array and HBA lists.
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_frame.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Supplies the print, release and compare callbacks of the snapshot's lists, and the three
// constructors that bind them. The volume list alone gets a release callback, because its items
// own two heap blocks; the item itself is not freed here. The array and HBA lists are searched by
// key during loading, so they get comparisons that answer 0 for a match and 1 otherwise, with no
// ordering.
void MpapiSnapVolumeFree(void *item)
{
    auto *v = static_cast<MpapiSnapVolume *>(item);
    if (!v)
        return;
    free(v->arrayInfo);
    free(v->pathRecords);
    v->arrayInfo = nullptr;
    v->pathRecords = nullptr;
}

void MpapiSnapVolumePrint(void *item)
{
    auto *v = static_cast<const MpapiSnapVolume *>(item);
    if (!v)
        return;
    char name[32];
    uint32_t n = static_cast<uint32_t>(v->devNum);
    // -1 is tested first because it is negative too. Other negative numbers are split into bit
    // fields: 0x80010203 prints as c1t2d3, the mask 0x7FFF dropping the sign bit. A number such as
    // 5 prints as harddisk5.
    if (v->devNum == -1)
        strcpy(name, "???");
    else if (v->devNum < 0)
        snprintf(name, sizeof name, "c%ut%ud%u", (n >> 16) & 0x7FFF, (n >> 8) & 0xFF, n & 0xFF);
    else
        snprintf(name, sizeof name, "harddisk%d", v->devNum);
    const char *cls = v->arrayClass < MPAPI_ARRAY_CLASS_COUNT ? MpapiArrayClassName[v->arrayClass] : "???";
    printf("====================================================\nInstance: %llu\n",
           static_cast<unsigned long long>(v->instance));
    printf("Pseudo dev name: %s\n", name);
    printf("Pseudo dev: 0x%x\n", n);
    printf("nPaths: %d\n", static_cast<int>(v->nPaths));
    printf("Array class: %s (%d)\n", cls, static_cast<int>(v->arrayClass));
    printf("Device id: owner %.16s kind %u\n", v->volumeId.owner, v->volumeId.kind);
    printf("====================================================\n");
}

int MpapiSnapArrayCompare(void *item, void *key)
{
    if (!item || !key)
        return 1;
    return memcmp(static_cast<const MpapiSnapArray *>(item)->key,
                  static_cast<const MpapiSnapArray *>(key)->key, MPAPI_SNAP_ARRAY_KEY_BYTES) == 0
               ? 0
               : 1;
}

void MpapiSnapArrayPrint(void *item)
{
    auto *a = static_cast<const MpapiSnapArray *>(item);
    // The loader copies the key as raw bytes and adds no terminator, so the precision is what
    // bounds the read.
    if (a)
        printf("Storage Array SN: %.20s\n", reinterpret_cast<const char *>(a->key));
}

int MpapiSnapHbaCompare(void *item, void *key)
{
    if (!item || !key)
        return 1;
    // The whole record is compared, any padding included, so a key has to be built on zeroed
    // memory, as add_hba does.
    return memcmp(item, key, sizeof(MpapiSnapHba)) == 0 ? 0 : 1;
}

void MpapiSnapHbaPrint(void *item)
{
    auto *h = static_cast<const MpapiSnapHba *>(item);
    if (!h)
        return;
    printf("HBA Bus Id: %d\n", static_cast<int>(h->busId));
    printf("HBA Port WWN: %.256s\n", h->portName);
}

OxavList *MpapiSnapVolumeListNew(void)
{
    return OxavListNew(MpapiSnapVolumePrint, MpapiSnapVolumeFree, nullptr);
}

OxavList *MpapiSnapArrayListNew(void)
{
    return OxavListNew(MpapiSnapArrayPrint, nullptr, MpapiSnapArrayCompare);
}

OxavList *MpapiSnapHbaListNew(void)
{
    return OxavListNew(MpapiSnapHbaPrint, nullptr, MpapiSnapHbaCompare);
}
