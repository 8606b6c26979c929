// Custom actions written with the kit, for the kit's machine test: an
// immediate one reads the package's table and schedules a deferred one with
// the rows as CustomActionData; the deferred one reads the fields back and
// runs a program quietly.
#include "qvwin/wcautil.h"

// Appends the Name and Count of each row to data, then the formatted KitCommand, and passes the
// string to KitDeferred. The first failure stays in hr and skips the later steps, down to the
// shared clean-up.
extern "C" UINT KitImmediate(MSIHANDLE install)
{
    HRESULT hr = WcaInitialize(install, "KitImmediate");
    if (FAILED(hr))
        return WcaFinalize(ERROR_INSTALL_FAILURE);
    WcaLog(LOGMSG_STANDARD, "tables %d %d", WcaTableExists(u"QvKitRow"), WcaTableExists(u"Nothing"));
    MSIHANDLE view = 0, record = 0;
    LPWSTR data = nullptr, name = nullptr, command = nullptr;
    hr = WcaOpenExecuteView(u"SELECT `Name`, `Count` FROM `QvKitRow` ORDER BY `Count`", &view);
    while (SUCCEEDED(hr) && (hr = WcaFetchRecord(view, &record)) == S_OK) {
        int count = 0;
        hr = WcaGetRecordFormattedString(record, 1, &name);
        if (SUCCEEDED(hr))
            hr = WcaGetRecordInteger(record, 2, &count);
        if (SUCCEEDED(hr)) {
            WcaLog(LOGMSG_STANDARD, "row %S %d", name, count);
            hr = WcaWriteStringToCaData(name, &data);
        }
        if (SUCCEEDED(hr))
            hr = WcaWriteIntegerToCaData(count, &data);
        // Reached after a failed step too, since the loop tests hr only at its top.
        MsiCloseHandle(record);
    }
    // E_NOMOREITEMS is a failure code, but here it means that every row was read. The call
    // replaces it in hr, which lets the steps below run; any other failure stays and skips them.
    if (hr == E_NOMOREITEMS)
        hr = WcaGetFormattedProperty(u"KitCommand", &command);
    if (SUCCEEDED(hr))
        hr = WcaWriteStringToCaData(command, &data);
    // The cost is the same number that KitDeferred reports as progress, so the two change
    // together.
    if (SUCCEEDED(hr))
        hr = WcaDoDeferredAction(u"KitDeferred", data, 5000000);
    if (FAILED(hr))
        WcaLogError(hr, "failed to schedule %S", u"KitDeferred");
    MsiCloseHandle(view);
    ReleaseStr(data);
    ReleaseStr(name);
    ReleaseStr(command);
    return WcaFinalize(SUCCEEDED(hr) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE);
}

// Relies on the layout KitImmediate writes: exactly two pairs, then the command. With a third row,
// its name would be run as the command.
extern "C" UINT KitDeferred(MSIHANDLE install)
{
    HRESULT hr = WcaInitialize(install, "KitDeferred");
    if (FAILED(hr))
        return WcaFinalize(ERROR_INSTALL_FAILURE);
    LPWSTR data = nullptr, field = nullptr;
    hr = WcaGetProperty(u"CustomActionData", &data);
    LPWSTR at = data;
    // Name, count pairs, then the command line.
    for (int i = 0; SUCCEEDED(hr) && i < 2; ++i) {
        int count = 0;
        hr = WcaReadStringFromCaData(&at, &field);
        if (SUCCEEDED(hr))
            hr = WcaReadIntegerFromCaData(&at, &count);
        if (SUCCEEDED(hr))
            WcaLog(LOGMSG_STANDARD, "field %S %d", field, count);
    }
    if (SUCCEEDED(hr))
        hr = WcaReadStringFromCaData(&at, &field);
    if (SUCCEEDED(hr)) {
        // The program's result is logged but kept out of hr, so exit code 9 shows as 0x80070009
        // and the action still succeeds.
        HRESULT ran = QuietExec(field, 60000, TRUE, TRUE);
        WcaLog(LOGMSG_STANDARD, "result 0x%x", static_cast<unsigned>(ran));
        hr = WcaProgressMessage(5000000, FALSE);
    }
    ReleaseStr(data);
    ReleaseStr(field);
    return WcaFinalize(SUCCEEDED(hr) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE);
}
