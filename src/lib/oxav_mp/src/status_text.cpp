// The status text export, served by the administration tool's table. The
// tool declares its function with C++ linkage; the library's clients look
// the export up by its plain name, which the label below gives it.
#include "zarvomt_helpers.h"

#include <stdint.h>

extern "C" const char *OxavmpDecodeStatusExport(uint32_t number) __asm__("oxavmp_DecodeStatus");

extern "C" const char *OxavmpDecodeStatusExport(uint32_t number)
{
    return oxavmp_DecodeStatus(number);
}
