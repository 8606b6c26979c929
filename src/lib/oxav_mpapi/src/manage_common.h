// What the path and volume operations share: one command to the multipath
// driver's control device on the library's own handle, and their trace.
#pragma once

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/oxav_util.h"

namespace mpapim
{

// The management methods' trace switch ("OXAVMPAPI_DBG").
extern int g_manageDbg;
#define MANAGE_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_DBG", &mpapim::g_manageDbg, __VA_ARGS__)

// One named-module command: errStatus the command's result and errNo the
// driver's status; with the library's handle not valid nothing is sent and
// the status says -2 / 0x0EBAD007. The command's result.
int send(const char *module, uint32_t command, void *data, uint32_t length, qvmp_StatusMsg_t *status);

// The path record's fields the operations read.
constexpr size_t kPathBus = 32, kPathInquiry = 64, kPathStandby = 404, kPathReason = 412, kPathDevNum = 752;
int32_t path_device_number(const uint8_t *path);
uint32_t path_bus(const uint8_t *path);

} // namespace mpapim
