// A co-installer of the test driver package: each call it gets appends a line
// to C:\Windows\Temp\qvtestco.log ("pre 2", "post 2 0": the function, and on
// the second call the installation's result) and asks for the second call.
#include "qv/machine.h"
#include "qvwin/setupapi.h"
#include "qvwin/winerror.h"

#include <fstream>

extern "C" __attribute__((visibility("default"))) DWORD
QvTestCoInstaller(DI_FUNCTION function, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA context)
{
    std::ofstream log(qv::machine_dir() + "/fs/C/Windows/Temp/qvtestco.log", std::ios::app);
    if (context->PostProcessing) {
        log << "post " << function << " " << context->InstallResult << "\n";
        return NO_ERROR;
    }
    log << "pre " << function << "\n";
    return ERROR_DI_POSTPROCESSING_REQUIRED;
}
