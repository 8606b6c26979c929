// The test package's custom-action library: an immediate action that
// schedules a rollback and a deferred action with their data, and those two,
// each logging what it was given through the installer's log; and one that
// answers as a user's cancel does.
#include "qvwin/msi.h"

#include <string>

namespace
{

void log_line(MSIHANDLE install, const std::string &text)
{
    MSIHANDLE r = MsiCreateRecord(1);
    MsiRecordSetStringA(r, 0, "qvtest: [1]");
    MsiRecordSetStringA(r, 1, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, r);
    MsiCloseHandle(r);
}

std::string property(MSIHANDLE install, const char *name)
{
    char buffer[512] = {};
    DWORD length = sizeof buffer;
    return MsiGetPropertyA(install, name, buffer, &length) == ERROR_SUCCESS ? buffer : "";
}

} // namespace

extern "C" UINT QvImmediate(MSIHANDLE install)
{
    log_line(install, "immediate " + property(install, "ProductName"));
    // The rollback first, so that it is there when the deferred one fails.
    MsiSetPropertyA(install, "QvRollback", "undo-data");
    UINT rc = MsiDoActionA(install, "QvRollback");
    std::string data = property(install, "FAIL") == "1" ? "do-data fail" : "do-data";
    MsiSetPropertyA(install, "QvDeferred", data.c_str());
    return rc == ERROR_SUCCESS ? MsiDoActionA(install, "QvDeferred") : rc;
}

extern "C" UINT QvDeferred(MSIHANDLE install)
{
    std::string data = property(install, "CustomActionData");
    // A deferred action sees its data, not the session's properties.
    log_line(install, "deferred " + data + (MsiGetMode(install, MSIRUNMODE_SCHEDULED) ? " scheduled" : "") +
                          (property(install, "ProductName").empty() ? "" : " sees-properties"));
    return data.find("fail") != std::string::npos ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
}

extern "C" UINT QvRollback(MSIHANDLE install)
{
    log_line(install, "rollback " + property(install, "CustomActionData") +
                          (MsiGetMode(install, MSIRUNMODE_ROLLBACK) ? " rolling-back" : ""));
    return ERROR_SUCCESS;
}

extern "C" UINT QvCancel(MSIHANDLE install)
{
    log_line(install, "cancel");
    return ERROR_INSTALL_USEREXIT;
}

extern "C" UINT QvInstalled(MSIHANDLE install)
{
    log_line(install, "installed library");
    return ERROR_SUCCESS;
}
