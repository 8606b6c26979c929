// The engine's commands on array modules and the excluded-device list: a
// module's state (60), the n-th module of a class (61), its supported
// devices (62, 63), its periodic-test switch (64), and the excluded volumes
// (70, 71).
//
// Every handler holds "MpxLamSema" while it looks at the registry or the
// list; 60 and 61 take the module's lamSema inside it.
#pragma once

#include <cstdint>

uint32_t MpxIocmdSetLamState(void *record, uint32_t length);
uint32_t MpxIocmdGetLamInfo(void *record, uint32_t length);
uint32_t MpxIocmdSetLamDevice(void *record, uint32_t length);
uint32_t MpxIocmdGetLamDevice(void *record, uint32_t length);
uint32_t MpxIocmdGetLamSetting(void *record, uint32_t length);
uint32_t MpxIocmdExcludeDevice(void *record, uint32_t length);
uint32_t MpxIocmdGetExcludedDevice(void *record, uint32_t length);
