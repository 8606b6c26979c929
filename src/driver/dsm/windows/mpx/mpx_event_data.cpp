// The event data block of the engine's log messages: bus, path and volume
// records, filled from the objects the message is about.
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_services.h"

// Turns live engine objects into fixed-width event records for log messages. The MpxNew functions
// allocate a zeroed block and hand it to the matching fill function; the caller then owns the
// block until MpxFreeEventData. A failed allocation travels through as null, because a fill
// function returns at once when either of its pointers is null. The fill functions write what the
// object can supply and count on the zeroed block for the rest. They take no lock, so the object
// must stay in place during the call.
#define NOT_AVAILABLE "N/A"

MpxEventData *MpxAllocEventData(void)
{
    return static_cast<MpxEventData *>(
        ZarvoPlatformMalloc(sizeof(MpxEventData), ZARVO_MALLOC_ZERO, MPX_OBJECT_TAG));
}

void MpxFreeEventData(MpxEventData *data)
{
    if (data != nullptr)
        ZarvoPlatformFree(data);
}

// Copies a text of at most `width` bytes into a field of that width, always
// leaving it terminated.
static void Text(char *field, size_t width, const char *text, size_t textWidth)
{
    // The source may fill its whole width without a NUL, so the search stops at textWidth. The
    // field must be at least 1 byte wide: with width 8, a text of 10 characters keeps 7 and gets a
    // NUL in the last byte.
    size_t n = strnlen(text, textWidth);
    if (n > width - 1)
        n = width - 1;
    memcpy(field, text, n);
    field[n] = '\0';
}

// A port text field: up to its four characters, terminated only when
// shorter ("SP A" and "SP B" must both fit); readers read at most four.
static void PortText(char *field, const char *text, size_t textWidth)
{
    // The smaller of the source width and the field width bounds the read. "SP A" takes all four
    // bytes and leaves no NUL, while a two-character text is followed by two zero bytes from the
    // memset.
    size_t n = strnlen(text, textWidth < MPX_EVENT_PORT_TEXT_BYTES ? textWidth : MPX_EVENT_PORT_TEXT_BYTES);
    memset(field, 0, MPX_EVENT_PORT_TEXT_BYTES);
    memcpy(field, text, n);
}

void MpxFillBusEventData(MpxBusPort *bus, MpxEventData *data)
{
    if (bus == nullptr || data == nullptr)
        return;
    MpxBusEventRecord *r = &data->record.bus;
    r->hbaPort = bus->hbaPortNumber;
    MpxPort *port = bus->port;
    MpxStsys *stsys = port != nullptr ? port->stsys : nullptr;
    // Port name and serial stand or fall together: a port without a storage system gets the
    // placeholder for both, though its description is still copied below.
    if (stsys != nullptr) {
        Text(r->arrayPortName, sizeof r->arrayPortName, port->key.portName, sizeof port->key.portName);
        Text(r->serial, sizeof r->serial, stsys->serial, sizeof stsys->serial);
    } else {
        Text(r->arrayPortName, sizeof r->arrayPortName, MPX_PLACEHOLDER_SERIAL,
             sizeof MPX_PLACEHOLDER_SERIAL);
        Text(r->serial, sizeof r->serial, MPX_PLACEHOLDER_SERIAL, sizeof MPX_PLACEHOLDER_SERIAL);
    }
    if (port != nullptr)
        Text(r->arrayPortDescription, sizeof r->arrayPortDescription, port->description,
             sizeof port->description);
    if (bus->hbaPort != nullptr)
        Text(r->hbaPortDescription, sizeof r->hbaPortDescription, bus->hbaPort->description,
             sizeof bus->hbaPort->description);
}

void MpxFillPathEventData(MpxDevice *path, MpxEventData *data)
{
    if (path == nullptr || data == nullptr)
        return;
    MpxPathEventRecord *r = &data->record.path;
    if (path->vol != nullptr)
        Text(r->volumeName, sizeof r->volumeName, path->vol->idName, sizeof path->vol->idName);
    MpxBusPort *bus = path->bus;
    if (bus != nullptr) {
        r->hbaPort = bus->hbaPortNumber;
        if (bus->hbaPort != nullptr)
            Text(r->hbaPortDescription, sizeof r->hbaPortDescription, bus->hbaPort->description,
                 sizeof bus->hbaPort->description);
    }
    if (MpxPort *port = path->port) {
        memcpy(r->arrayPortName, port->key.portName, sizeof r->arrayPortName);
        Text(r->arrayPortDescription, sizeof r->arrayPortDescription, port->description,
             sizeof port->description);
    }
    if (path->stsys != nullptr)
        Text(r->serial, sizeof r->serial, path->stsys->serial, sizeof path->stsys->serial);
    // The module's two texts of up to four characters, else "N/A" for both.
    char first[8] = {}, second[8] = {};
    LamDescriptor *lam = path->lam;
    // The module is asked even when bus is null. A nonzero return discards whatever it left in the
    // two buffers, so half an answer never reaches the record.
    if (lam == nullptr || lam->getPortNames == nullptr || lam->getPortNames(path, first, second, bus) != 0) {
        strcpy(first, NOT_AVAILABLE);
        strcpy(second, NOT_AVAILABLE);
    }
    PortText(r->firstPortText, first, sizeof first);
    PortText(r->secondPortText, second, sizeof second);
    // The platform's hook runs last, so it finds the other fields of the record filled in.
    if (mpxPlatformHooks.pathEventData != nullptr)
        mpxPlatformHooks.pathEventData(path, r);
}

void MpxFillVolEventData(MpxVol *volume, MpxEventData *data)
{
    if (volume == nullptr || data == nullptr)
        return;
    MpxVolEventRecord *r = &data->record.volume;
    // The serial comes from the volume's first path; a volume that has no paths is logged with the
    // placeholder instead.
    MpxStsys *stsys = volume->paths != nullptr ? volume->paths->stsys : nullptr;
    if (stsys != nullptr)
        Text(r->serial, sizeof r->serial, stsys->serial, sizeof stsys->serial);
    else
        Text(r->serial, sizeof r->serial, MPX_PLACEHOLDER_SERIAL, sizeof MPX_PLACEHOLDER_SERIAL);
    Text(r->volumeName, sizeof r->volumeName, volume->idName, sizeof volume->idName);
    Text(r->niceName, sizeof r->niceName, volume->niceName, sizeof volume->niceName);
    r->policy = volume->policy;
}

MpxEventData *MpxNewBusEventData(MpxBusPort *bus)
{
    // A null object yields a zeroed block, not null; a null result means that the allocation
    // failed.
    MpxEventData *data = MpxAllocEventData();
    MpxFillBusEventData(bus, data);
    return data;
}

MpxEventData *MpxNewPathEventData(MpxDevice *path)
{
    MpxEventData *data = MpxAllocEventData();
    MpxFillPathEventData(path, data);
    return data;
}

MpxEventData *MpxNewVolEventData(MpxVol *volume)
{
    MpxEventData *data = MpxAllocEventData();
    MpxFillVolEventData(volume, data);
    return data;
}
