// The engine's commands over the object model: a fixture whose paths get
// native device records with user device numbers, zeroed records and volume
// identities.
#pragma once

#include "objects_fixture.h"

#include <memory>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"

#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_iocmd.h"
#include "mpx_iocmd_settings.h"

namespace iocmdfix
{

using namespace objfix;

class IocmdTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        MpxExtSettingsInit();
    }
    void TearDown() override
    {
        for (auto &[path, record] : devices) {
            path->lower = nullptr;
            DsmZarvoDevRelease(record);
        }
        MpxExtSettingsFini();
        mpxIocmdCallout = nullptr;
        ObjectsTest::TearDown();
    }
    // Gives a path a native device record with a user device number.
    void Number(MpxDevice *path, uint32_t number)
    {
        DsmZarvoDev *record = DsmZarvoDevOpen(&path->devId);
        record->deviceNumber = number;
        path->lower = record;
        devices.emplace_back(path, record);
    }
    std::vector<std::pair<MpxDevice *, DsmZarvoDev *>> devices;
};

template <typename T> inline std::unique_ptr<T> Zeroed()
{
    auto record = std::make_unique<T>();
    std::memset(record.get(), 0, sizeof(T));
    return record;
}

inline OxsDevIdUnion VolIdentity(uint8_t n)
{
    OxsDiskIdUnion id = VolId(n);
    OxsDevIdUnion identity;
    MpxMakeVolDeviceId(&id, &identity);
    return identity;
}

} // namespace iocmdfix
