// Start and end of the multipath platform layer.
#include "dsm_platform.h"

#include "nt/kernel.h"

#include "dsm_eventlog.h"
#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_scsi_cmd.h"
#include "dsm_services.h"
#include "extension.h"
#include "platform_hooks.h"
#include "zarvo_log.h"

static int32_t Is32BitRequester(IRP *request)
{
    return IoIs32bitProcess(request) ? 1 : 0;
}

static NTSTATUS FailRequest(IRP *request, OxsStatus status)
{
    (void)status;
    return DsmFailIrpNotReady(request);
}

static void NoTeardown(void) {}

int32_t DsmWinInitPlatform(void)
{
    // The core's services that read a request see this driver's requests
    // through these slots; the rest of the table has no use here, since no
    // request travels the core's own dispatch chain in this driver.
    zarvoPlatformHooks.is32BitRequester = Is32BitRequester;
    zarvoPlatformHooks.failRequest = FailRequest;
    // The core's own SCSI requests take this driver's form of a command.
    zarvoPlatformHooks.createScsiRequest = DsmCreateScsiRequest;
    zarvoPlatformHooks.destroyRequest = DsmDestroyScsiRequest;
    // The line writer hands a log call's dump data to this driver's event-log
    // writer, so the core's own event-log step stays empty.
    zxPlatformLogHooks.textArgs = DsmLogLineWriter;
    zxLogEventLogHook = nullptr;
    dsmPlatformTeardownHook = NoTeardown;
    int32_t result = ZarvoPrimInit();
    if (result != 0)
        return result;
    DsmRegisterMpioLogModule();
    DsmPirpInit();
    return 0;
}

void DsmWinFiniPlatform(void)
{
    DsmPirpFini();
    ZarvoPrimFini();
    zxPlatformLogHooks = {};
}
