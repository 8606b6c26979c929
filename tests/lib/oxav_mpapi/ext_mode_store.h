// A scripted driver's extension-mode records: command 12 answers the record
// kept under the request's module key (zero for an unknown one) and command
// 13 keeps what it is given, every set in order.
#pragma once

#include "manage_test_fixture.h"

#include <string>
#include <utility>
#include <vector>

namespace managefix
{

struct ExtModes {
    std::map<std::string, MpxExtModeInfo> byKey;
    std::vector<std::pair<std::string, MpxExtModeInfo>> sets;

    static std::string key_of(const void *data)
    {
        const auto *r = static_cast<const MpxExtModeInfo *>(data);
        return std::string(r->moduleName, strnlen(r->moduleName, 64));
    }
    static uint32_t word(const MpxExtModeInfo &r, size_t offset)
    {
        uint32_t w;
        memcpy(&w, reinterpret_cast<const uint8_t *>(&r) + offset, 4);
        return w;
    }
    static void put(MpxExtModeInfo &r, size_t offset, uint32_t w)
    {
        memcpy(reinterpret_cast<uint8_t *>(&r) + offset, &w, 4);
    }
    // A word of the record under `key` as the driver holds it.
    uint32_t held(const std::string &key, size_t offset) { return word(byKey[key], offset); }
    void set(const std::string &key, size_t offset, uint32_t w)
    {
        MpxExtModeInfo &r = byKey[key];
        put(r, offset, w);
    }

    void install(Recorder &recorder)
    {
        recorder.script[{"Mpx", MP_IOCMD_GET_EXT_MODE}] = [this](void *data, int32_t) {
            std::string key = key_of(data);
            MpxExtModeInfo r = byKey[key];
            memcpy(r.moduleName, static_cast<MpxExtModeInfo *>(data)->moduleName, sizeof r.moduleName);
            memcpy(data, &r, sizeof r);
            return 0u;
        };
        recorder.script[{"Mpx", MP_IOCMD_SET_EXT_MODE}] = [this](void *data, int32_t) {
            MpxExtModeInfo r;
            memcpy(&r, data, sizeof r);
            std::string key = key_of(data);
            byKey[key] = r;
            sets.emplace_back(key, r);
            return 0u;
        };
    }
};

} // namespace managefix
