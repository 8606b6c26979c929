// Drive paths are exported to programs that hand a path to a library that
// opens host files itself (a database's environment home).
#pragma once

#include "qvwin/drive_path.h"
