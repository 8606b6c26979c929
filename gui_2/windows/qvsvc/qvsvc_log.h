// The product service's event-log writer: entries under the source
// OxaQuorvanelService, each with its area's category and its whole text as
// the one insertion string.
#pragma once

#include <stdint.h>

#define QVSVC_EVENT_SOURCE "OxaQuorvanelService"

typedef enum QvsvcLogType {
    QVSVC_LOG_ERROR,
    QVSVC_LOG_WARNING,
    QVSVC_LOG_INFO,
    QVSVC_LOG_DEBUG, // printed to standard output when QVSVC_DEBUG is set; never logged
} QvsvcLogType;

// Categories, one per area of the service.
typedef enum QvsvcLogCategory {
    QVSVC_CAT_SERVICE = 1,   // "Quorvanel service"
    QVSVC_CAT_HOST_REG = 2,  // "Host autoregistration"
    QVSVC_CAT_LUNZ = 3,      // "LUNZ rescan"
    QVSVC_CAT_APP_PRINT = 4, // "App Fingerprint"
    QVSVC_CAT_MGMT = 5,      // "OxaQuorvanelManagementComponent" (the OpenSSL check)
} QvsvcLogCategory;

// The category's text, or "" for an unknown one.
const char *QvsvcCategoryText(int category);
void QvsvcLog(QvsvcLogType type, QvsvcLogCategory category, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
