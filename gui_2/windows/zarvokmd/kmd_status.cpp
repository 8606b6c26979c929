// The error printer and the version text.
#include "zarvokmd.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/dsm_access.h"
#include "qvcli_status.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{

// These texts belong to status 101 only; the same detail number under another status means
// something else.
const char *tool_text(uint32_t detail)
{
    switch (detail) {
    case KMD_DETAIL_NOT_FOUND:
        return "Device not found";
    case KMD_DETAIL_ALIVE:
        return "Device is alive";
    case KMD_DETAIL_PENDING:
        return "Migration(s) is(are) pending. Cannot proceed.";
    default:
        return "Unknown error";
    }
}

} // namespace

// The status picks the reading of detail: the tool's own number in decimal, or a library error in
// hex for 1 and -14 to -1. Status 101 with detail 3 gives "KMDCLI error(3): Device not found". A
// text longer than size is cut.
void KmdFormatError(int32_t status, uint32_t detail, char *text, size_t size)
{
    if (status == KMD_STATUS_TOOL)
        snprintf(text, size, "KMDCLI error(%d): %s", static_cast<int>(detail), tool_text(detail));
    else if ((status >= -14 && status <= -1) || status == 1)
        snprintf(text, size, "KMDCLI_QV error(0x%x): %s", detail, QvCliStatusText(status, detail));
    else
        snprintf(text, size, "Unknown return code %d; unknown error code %d\n", status,
                 static_cast<int>(detail));
}

void KmdPrintError(int32_t status, uint32_t detail)
{
    if (status == 0)
        return;
    char text[1200];
    KmdFormatError(status, detail, text, sizeof text);
    // Standard output is buffered, so it is flushed first to keep the error after the output
    // already written when both go to one console.
    fflush(stdout);
    fprintf(stderr, "\n%s\n", text);
}

char *KmdVersionText(void)
{
    OxavVersionInfo_t version;
    uint32_t status = 0;
    if (OxavGetFullVersion(&version, &status) != 0)
        return nullptr;
    char *text = nullptr;
    if (OxavGetVersionString(&version, &text, &status) != 0)
        return nullptr;
    // The string is handed on without a copy, so the caller has to free it.
    return text;
}
