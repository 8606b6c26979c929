// What the apartment code knows that servers and proxies of this layer ask.
#pragma once

#include <cstdint>

struct QvComSecurity {
    bool set = false;
    uint32_t authnLevel = 0;
    uint32_t impLevel = 0;
    uint32_t capabilities = 0;
};

// Whether the calling thread holds an initialisation.
bool QvComThreadInitialized();
// The process's setting (set is false until CoInitializeSecurity succeeds).
QvComSecurity QvComProcessSecurity();
