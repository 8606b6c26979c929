// The path and volume operations' tests: the library started over a scripted
// control device whose answers are keyed by module and command, with every
// command's block and order kept, and path records as the driver writes
// them.
#pragma once

#include "demux_fixture.h"
#include "snapshot_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_manage.h"

#include <mutex>
#include <utility>

namespace managefix
{

using Key = std::pair<std::string, uint32_t>;

// A path record: identity of owner "mpio", bus, device number and the
// standard INQUIRY data's vendor and product.
inline std::vector<uint8_t> path_record(uint8_t tag, uint32_t bus, int32_t deviceNumber,
                                        const char *vendor = "OXA     ",
                                        const char *product = "KALDERION       ")
{
    std::vector<uint8_t> r(MPAPI_PATH_RECORD_BYTES, 0);
    OxsDevIdUnion id{};
    strcpy(id.owner, "mpio");
    id.version = 1;
    id.kind = 1;
    id.value[0] = tag;
    memcpy(r.data(), &id, sizeof id);
    memcpy(r.data() + 32, &bus, 4);
    memcpy(r.data() + 752, &deviceNumber, 4);
    memcpy(r.data() + 72, vendor, 8);
    memcpy(r.data() + 80, product, 16);
    r[64 + 4] = 91; // additional length: a 96-byte record
    return r;
}

// The control device's side: answers by module and command (unscripted
// commands succeed), every command's last block and the order they came in.
struct Recorder {
    uint32_t handle(const std::string &module, uint32_t command, void *data, int32_t length)
    {
        Key key{module, command};
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(key);
        byKey[key] = std::vector<uint8_t>(static_cast<uint8_t *>(data),
                                          static_cast<uint8_t *>(data) + (data ? length : 0));
        auto answer = script.find(key);
        return answer != script.end() ? answer->second(data, length) : 0;
    }
    // The commands sent since the last forget(), in order.
    std::vector<Key> commands()
    {
        std::lock_guard<std::mutex> hold(lock);
        return order;
    }
    void forget()
    {
        std::lock_guard<std::mutex> hold(lock);
        order.clear();
    }
    static uint32_t word(const std::vector<uint8_t> &block, size_t offset)
    {
        uint32_t w = 0;
        memcpy(&w, block.data() + offset, 4);
        return w;
    }

    std::mutex lock;
    std::map<Key, std::function<uint32_t(void *, int32_t)>> script;
    std::vector<Key> order;
    std::map<Key, std::vector<uint8_t>> byKey;
};

class Driver : public demuxfix::Library, public Recorder
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        dsm.iocmd = [this](const std::string &module, uint32_t command, void *data, int32_t length) {
            return handle(module, command, data, length);
        };
    }
};

// The session's volumes from the snapshot fixture's driver, the commands the
// operations send recorded by the scripted control device.
class SnapshotDriver : public snapfix::Library, public Recorder
{
protected:
    void SetUp() override
    {
        snapfix::Library::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        dsm.iocmd = [this](const std::string &module, uint32_t command, void *data, int32_t length) {
            return handle(module, command, data, length);
        };
        if (pseudoNames)
            managed_pseudo_names();
    }
    // Set by a test class whose named devices are all managed pseudo devices.
    bool pseudoNames = false;
    std::vector<std::string> events() { return demuxfix::application_events(); }
    // Every "harddisk%d" of the fixture is a managed pseudo device: the
    // device lookup answers with a pseudo disk's identity.
    void managed_pseudo_names()
    {
        script[Key{"mpio", OXS_IOCMD_GET_DEVICE_ID}] = [](void *data, int32_t) {
            auto *info = static_cast<OxsDeviceIdInfo *>(data);
            strcpy(info->deviceId.owner, "Mp");
            info->deviceId.version = 1;
            info->deviceId.kind = 2;
            return 0u;
        };
    }
};

} // namespace managefix
