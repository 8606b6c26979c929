#include "request_complete.h"

NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}
