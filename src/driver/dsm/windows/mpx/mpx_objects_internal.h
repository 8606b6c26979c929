// What the object-model sources share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpx_objects.h"

#define MPX_OBJECT_TAG ('F' - 'A') // "OxaF"
#define MPX_PORT_TAG ('B' - 'A')   // "OxaB"
#define MPX_ALUA_TAG ('G' - 'A')   // "OxaG"

// A zeroed record that must be had: waits and tries again every second.
void *MpxAllocate(size_t bytes, uint32_t tagIndex);
// The record of a list element.
template <typename T> T *MpxRecordOf(ZarvoLe *element, size_t linkOffset)
{
    return element != nullptr ? reinterpret_cast<T *>(reinterpret_cast<char *>(element) - linkOffset)
                              : nullptr;
}
// Calls fn(record) for every element of a circular list; fn may not unlink.
template <typename T, typename F> void MpxForEach(ZarvoLe *head, size_t linkOffset, F fn)
{
    if (head == nullptr)
        return;
    ZarvoLe *at = head;
    do {
        ZarvoLe *next = at->next;
        fn(MpxRecordOf<T>(at, linkOffset));
        at = next;
    } while (at != head);
}
// The volume's text name: the module's getVolName, else ZarvoDiskIdToAscii.
void MpxMakeVolName(LamDescriptor *lam, const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *name);
// Target and LUN numbers as text (the platform's hooks, else "%lld").
void MpxFormatTarget(uint64_t target, char *text, size_t size);
void MpxFormatLun(uint64_t lun, char *text, size_t size);
int32_t MpxIsPlaceholder(const MpxStsys *stsys);
int32_t MpxPortIsNamed(const MpxPortKey *key);
void MpxArrayPortRelease(MpxPort *port);
// "Mp", "Mpc", "Mpaa" or "Mpap" by the extension class.
const char *MpxExtensionName(uint32_t extensionClass);
// The array port equal to a key (MpxPortEqual), with one more reference, or
// a new one.
MpxPort *MpxArrayPortGet(const MpxPortKey *key);
