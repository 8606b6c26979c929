// The status record and the library's fixed texts.
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <string.h>

// Turns message and error numbers into text, and fills the status record through which calls
// report their outcome. A message number indexes the text table directly, while an error number
// goes through a switch. Callers reset the record first and then set an error, because setting
// writes only the two error fields and, in the text variant, the data text. The three functions
// that write the record ignore a null pointer.
const char *const MpapiMessageText[MPAPI_MSG_COUNT] = {
    "Initialization error occured.",
    "Internal error occured.",
    "Out of memory.",
    "Wrong buffer size.",
    "I/o error.",
    "Invalid arguments passed to API.",
    "Socket initilization error occured.",
    "Invalid arguments passed to socket API.",
    "Unable to open socket.",
    "Socket: unable to resolve hostname.",
    "Socket: unable to connect.",
    "Socket i/o error occured.",
    "Audit Msg",
    "Device is busy.",
};

const char *const MpapiPolicyDisplayName[MPAPI_POLICY_DISPLAY_COUNT] = {
    "Adaptive", "Basic Failover", "Vortagen Optimization", "Kalderion Optimization", "No Redirect",
    "Request",  "Stream IO",
};

const char *const MpapiArrayClassName[MPAPI_ARRAY_CLASS_COUNT] = {"Mp", "Mpc", "Mpaa", "Mpap", "Mpx"};

void MpapiLogMessage(MpapiMessage message)
{
    // Parallel to MpapiMessageText, so a new message needs an entry at the same position in both:
    // index 5 pairs "Invalid arguments passed to API." with MPAPI_MSGNUM_INVALID_ARGS.
    static const uint32_t kNumbers[MPAPI_MSG_COUNT] = {
        MPAPI_MSGNUM_INTERNAL, MPAPI_MSGNUM_INTERNAL,     MPAPI_MSGNUM_NO_MEMORY, MPAPI_MSGNUM_INTERNAL,
        MPAPI_MSGNUM_INTERNAL, MPAPI_MSGNUM_INVALID_ARGS, MPAPI_MSGNUM_INTERNAL,  MPAPI_MSGNUM_INVALID_ARGS,
        MPAPI_MSGNUM_INTERNAL, MPAPI_MSGNUM_INTERNAL,     MPAPI_MSGNUM_INTERNAL,  MPAPI_MSGNUM_INTERNAL,
        MPAPI_MSGNUM_INTERNAL, MPAPI_MSGNUM_DEVICE_BUSY,
    };
    if (message < 0 || message >= MPAPI_MSG_COUNT)
        return;
    MpapiLogError(kNumbers[message], MpapiMessageText[message]);
}

// Gives a string literal that must not be freed, or null for a number without a case;
// MpapiStatusSetText turns that null into an empty text.
const char *MpapiErrorText(uint32_t errNo)
{
    switch (errNo) {
    case MPAPI_ERR_INTERNAL:
        return "Internal error occured.";
    case MPAPI_ERR_INVALID_ARG:
        return "Invalid arguments passed to API.";
    case MPAPI_ERR_CANNOT_OPEN:
        return "Cannot open Quorvanel. Initialization error";
    case MPAPI_ERR_NO_MEMORY:
        return "Out of memory.";
    case MPAPI_ERR_NOT_ADMIN:
        return "Insufficient user privilege";
    case MPAPI_ERR_NOT_INITIALIZED:
        return "Initialization error occured.";
    case MPAPI_ERR_IO_TAG_CONFLICT:
        return "Conflicting IO tag Found for Volume";
    default:
        return nullptr;
    }
}

void MpapiStatusReset(qvmp_StatusMsg_t *status)
{
    if (!status)
        return;
    // Clears the error fields and the text of an earlier call, so a record that is only reset
    // reads as success.
    memset(status, 0, sizeof *status);
    status->version.major = MPAPI_VERSION_MAJOR;
    status->version.minor = MPAPI_VERSION_MINOR;
    status->version.patch = MPAPI_VERSION_PATCH;
    status->version.build = MPAPI_VERSION_BUILD;
    strcpy(status->operatingSystem, MPAPI_OPERATING_SYSTEM);
}

void MpapiStatusSet(qvmp_StatusMsg_t *status, int32_t errStatus, uint32_t errNo)
{
    if (!status)
        return;
    status->errStatus = errStatus;
    status->errNo = errNo;
}

void MpapiStatusSetText(qvmp_StatusMsg_t *status, int32_t errStatus, uint32_t errNo, const char *text)
{
    if (!status)
        return;
    MpapiStatusSet(status, errStatus, errNo);
    // The "%s" format keeps percent signs in the text literal, and a text longer than the field is
    // cut but still terminated.
    snprintf(status->data, sizeof status->data, "%s", text ? text : "");
}
