// The exports, the status record and its messages, and the document of the
// collected items.
#include "oxav_serv/oxav_serv.h"
#include "serv_internal.h"

#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvxml.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Exports one collection of host facts as an XML text and reports how it went. oxav_serv_GetData
// checks its arguments, fills the status record, has ServCollect gather the items in a heap
// collection and turns them into the document, which belongs to the caller until oxav_serv_Fini
// frees it. A failure after the argument check puts its code and message in the status record and
// its message in the log. The four exports can also be reached through the table of function
// pointers at the end.
const char kSource[] = "Quorvanel";
const char kModule[] = "OXAV_SERV";
const int kErrorType = 1;
const int kDebugType = 4;

// Indexed by code, so a message's position is its number; slot 13 is empty to keep 14 to 19 in
// place, since no code 13 is defined.
const char *const kMessages[] = {
    "oxav_serv returned error",
    "oxav_serv returned success",
    "Serviceability feature not supported",
    "Failed to allocate memeory (malloc)",
    "Parameters not Initialized",
    "Missing script oxav_serv.sh",
    "No permisson to execute oxav_serv.sh script",
    "Error while executing the oxav_serv.sh script",
    "Error writing xml file",
    "Error while opening a file",
    "Error due to system() function failure",
    "Error while getting QV Version",
    "Error while opening Policy output file",
    "",
    "Error while opening KaldMicrocode output file",
    "Error while opening VortTolvane output file",
    "Error while opening VortFO output file",
    "Error while reading QV install location from registry",
    "Error due to CreateProcess() failure",
    "Error while executing Travenor command",
};

// One item: its element with a "value" and a "description" of plain text.
bool write_item(MpapiXmlWriter *w, const ServItem *item)
{
    const char *value = item->longValue ? item->longValue : item->value;
    const char *description = item->longDescription ? item->longDescription : item->description;
    // A long text is written to its full length; the item's own fields are held to 100 and 512
    // bytes.
    size_t valueLimit = item->longValue ? strlen(value) : SERV_VALUE_BYTES;
    size_t descriptionLimit = item->longDescription ? strlen(description) : SERV_DESCRIPTION_BYTES;
    return QvXmlStartElement(w, item->element) && QvXmlStartElement(w, "value") &&
           QvXmlWriteString(w, value, valueLimit, QVXML_TYPE_TEXT) && QvXmlEndElement(w, "value") &&
           QvXmlStartElement(w, "description") &&
           QvXmlWriteString(w, description, descriptionLimit, QVXML_TYPE_TEXT) &&
           QvXmlEndElement(w, "description") && QvXmlEndElement(w, item->element);
}

// The document of the items into a new heap text: 1, or 0.
int write_document(const ServCollection *c, char **text)
{
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return 0;
    bool ok = true;
    for (int i = 0; ok && i < SERV_ITEMS; i++)
        ok = write_item(w, &c->items[i]);
    size_t size = 0;
    char *document = nullptr;
    // Closed after a failed item too; whatever text comes back then is freed and the caller's
    // pointer stays as it was.
    int closed = QvXmlWriterClose(&w, &size, &document);
    if (!ok || !closed) {
        free(document);
        return 0;
    }
    *text = document;
    return 1;
}

} // namespace

const char *oxav_serv_Message(int code)
{
    return code >= 0 && code < static_cast<int>(sizeof kMessages / sizeof kMessages[0]) ? kMessages[code]
                                                                                        : "";
}

void ServLogError(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format
    // again.
    OxavUtil_log_event(kSource, kErrorType, kModule, 0, 0, "%s", text);
}

extern "C" int oxav_serv_Init(int)
{
    return 1;
}

extern "C" int oxav_serv_GetSupportData(void)
{
    return 1;
}

extern "C" int oxav_serv_GetData(char **text, oxav_serv_Status_t **status)
{
    if (!text || !status || !*status) {
        OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0, "%s",
                           oxav_serv_Message(OXAV_SERV_NOT_INITIALIZED));
        return OXAV_SERV_NOT_INITIALIZED;
    }
    // A success leaves this fill in place: code reads 0x30303030 and message has no terminating
    // null, so callers have to go by the returned result.
    memset(*status, 0x30, sizeof **status);
    ServCollection *c = static_cast<ServCollection *>(calloc(1, sizeof *c));
    int result = OXAV_SERV_SUCCESS;
    if (!c) {
        OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0, "%s", oxav_serv_Message(OXAV_SERV_NO_MEMORY));
        result = OXAV_SERV_NO_MEMORY;
    } else {
        result = ServCollect(c);
        if (result == OXAV_SERV_SUCCESS && !write_document(c, text))
            result = OXAV_SERV_XML_WRITE;
        // Runs after a failed write as well, since the adapter item may still hold its long texts
        // on the heap.
        ServFreeCollection(c);
        free(c);
    }
    if (result != OXAV_SERV_SUCCESS) {
        (*status)->code = result;
        snprintf((*status)->message, sizeof(*status)->message, "%s", oxav_serv_Message(result));
        ServLogError("%s", oxav_serv_Message(result));
    }
    return result;
}

extern "C" int oxav_serv_Fini(char **text)
{
    if (text && *text)
        free(*text);
    return 1;
}

extern "C" const oxav_serv_ExportedFuncs_t oxav_serv_ExportedFuncs = {
    oxav_serv_Init, oxav_serv_GetData, oxav_serv_Fini, oxav_serv_GetSupportData};
