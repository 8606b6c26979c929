// The files a Windows installation has on C: before any product: the
// platform drivers' images under their Windows names and their INFs.
#pragma once

#include "qv/registry.h"

#include <string>

namespace simctl
{

// Links each platform driver's image (qvstorport, disk, mpio) and the image
// of every kernel driver a service key of the machine names by a
// "System32\drivers\x.sys" ImagePath into C:\Windows\System32\drivers as
// "x.sys", from `driverDirectory` (where simhost's drivers are built);
// writes the platform drivers' INFs into C:\Windows\INF. A service whose
// image is not built is left without one (its load fails). False with `error`
// set when a file cannot be written.
bool install_driver_images(const std::string &machine, qv::reg::Registry &r,
                           const std::string &driverDirectory, std::string &error);

} // namespace simctl
