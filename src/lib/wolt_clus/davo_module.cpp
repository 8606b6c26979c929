// davo.so: the library a resource monitor loads; its one export is Startup.
#include "davo.h"

// Keeps Startup (and with it the whole library) in the module.
[[maybe_unused]] static auto *const exported = &Startup;
