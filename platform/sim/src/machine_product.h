// The registry entries the product's installer writes for the base driver,
// written by `simctl machine create` until the installer exists.
#pragma once

#include <string>

#include "qv/registry.h"

namespace simctl
{

// The OxavBase service (boot start, Parameters key), the base driver as upper
// filter of the SCSI adapter class and lower filter of the disk class, the
// root device of the pseudo disk bus ("Root\Quorvanel") and the product's
// "SupportedDeviceList" for the array families the simulated storage network
// offers; the multipath driver OxavMpx (boot start, after MPIO), the DSM
// driver oxavdsm (system start, with its array modules' supported devices
// under its Parameters key), the multipath driver's root device node
// ("Root\OxavMpx", which gets its control device) and the class driver stub OxavClass, which the
// stacks of the hardware id "QVDisk" get. False with `error` set when a
// write fails.
bool install_product(qv::reg::Registry &r, std::string &error);

// The product key "SOFTWARE\OXA\Quorvanel" with its install directory and
// the path of the management library, and that library linked from the
// machine's C:\Program Files\OXA\Quorvanel\ (the image of
// liboxav_mpapi_rtl.dll is the built liboxav_mpapi_rtl.so), with zarvomt.exe
// and the auxiliary libraries beside it.
bool install_management_library(const std::string &machine, qv::reg::Registry &r, std::string &error);

// The service load order groups every machine lists under
// Control\ServiceGroupOrder, in their order, keeping what is there.
qv::reg::Status install_service_groups(qv::reg::Registry &r);

// The product service OxaZarSrv: its program linked beside zarvomt.exe and
// its key (own process, `startType`, the quoted path, the local system).
bool install_product_service(const std::string &machine, qv::reg::Registry &r, uint32_t startType,
                             std::string &error);

// The host-copy migration service OxaZarMig: its program linked beside
// zarvomig.exe and its key (own process, automatic start, the quoted path,
// the local system).
bool install_migration_service(const std::string &machine, qv::reg::Registry &r, std::string &error);

// The administration COM server qvadminsvr.exe linked beside zarvomt.exe and
// registered by its own "/RegServer" (as only an administrator may; another
// user's machine gets the program unregistered). Called with no registry
// held open, since the program writes the machine's registry itself.
bool install_admin_server(const std::string &machine, std::string &error);

// The tools every machine's C:\Windows\System32 holds (PING.EXE, lodctr.exe, rundll32.exe, msiexec.exe, drvinst.exe).
bool install_system_tools(const std::string &machine, std::string &error);

} // namespace simctl
