// The object model over a test array module: INQUIRY data built by Inq()
// carry the frame serial, the array port and the controller the module
// reports, so that a test places paths on frames, ports and buses at will.
#pragma once

#include "mpx_fixture.h"

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"

namespace objfix
{

using namespace mpxfix;

// INQUIRY byte layout of the test module: 36..55 frame serial, 56 controller,
// 57 array port (0xFF: the module has no name for it).
inline std::vector<uint8_t> Inq(const std::string &frame, uint8_t port, uint8_t controller = 0)
{
    std::vector<uint8_t> data = DiskInquiry("TST", "ARRAY");
    data.resize(256, 0);
    std::memset(data.data() + 36, 0, 20);
    std::memcpy(data.data() + 36, frame.data(), frame.size());
    data[56] = controller;
    data[57] = port;
    return data;
}

inline int32_t TestStsysInfo(const uint8_t *inquiry, MpxStsysInfo *info)
{
    std::memcpy(info->serial, inquiry + 36, 20);
    std::memcpy(info->name, "TESTFRAME", 9);
    info->controller = inquiry[56];
    info->lunState = 1;
    return 0;
}

inline int32_t TestPortId(const uint8_t *inquiry, MpxPortKey *key)
{
    key->word0 = inquiry[57];
    std::memcpy(&key->word1, inquiry + 36, 8);
    if (inquiry[57] == 0xFF)
        std::memcpy(key->displayName, "Unknown", 7);
    else
        std::snprintf(key->displayName, sizeof key->displayName, "P%u", inquiry[57]);
    std::snprintf(key->portName, sizeof key->portName, "SP-%u", inquiry[57]);
    return 0;
}

inline int32_t TestArrayType(const uint8_t *, MpxDevice *)
{
    return 10;
}

inline int32_t TestStsysPolicy(int32_t *policy, const uint8_t *)
{
    *policy = -1;
    return 0;
}

inline int32_t RegisterTestModule()
{
    LamDescriptor *d = MpxLamDescriptorLookup("testlam");
    d->lamVersion = 1;
    d->extensionClass = 2;
    d->defaultPolicy = -1;
    d->getStsysInfo = TestStsysInfo;
    d->getPortId = TestPortId;
    d->getArrayType = TestArrayType;
    d->getStsysPolicy = TestStsysPolicy;
    d->lamState = MPX_LAM_STATE_ENABLED;
    return 0;
}
inline const MpxLamRegistrationFn testModuleTable[] = {RegisterTestModule, nullptr};

// A pass-through IRP over `block` (its input and output), with `stack`
// locations and the first set, as a class driver sends it.
inline IRP *PassThroughIrp(void *block, ULONG size, CCHAR stack)
{
    IRP *irp = IoAllocateIrp(stack, FALSE);
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    location->Parameters.DeviceIoControl.InputBufferLength = size;
    location->Parameters.DeviceIoControl.OutputBufferLength = size;
    irp->AssociatedIrp.SystemBuffer = block;
    return irp;
}

inline OxsDiskIdUnion VolId(uint8_t n)
{
    OxsDiskIdUnion id{};
    id.di_typeTag = 5;
    for (int i = 0; i < 16; i++)
        id.di_value[i] = (uint8_t)(n + i);
    return id;
}

inline MpxDeviceIdRecord DevRecord(uint32_t hba, uint64_t target, uint64_t lun)
{
    MpxDeviceIdRecord r{};
    DsmMakePathIdentity("mpio", hba, target, lun, &r.devId, 0);
    r.hbaPortNumber = hba;
    r.target = target;
    r.lun = lun;
    return r;
}

class ObjectsTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        mpxPlatformHooks = {};
        mpxLamRegistrations = testModuleTable;
        MpxObjectsInit();
        MpxInitLams();
        lam = MpxLamDescriptorFind("testlam");
        mpxLogSettings.level = ZX_LOG_DEBUG;
        mpxLogSettings.logMask = ~0ull;
        mpxLogSettings.multiBitLogMask = ~0ull;
    }
    void TearDown() override
    {
        for (MpxDevice *p : added)
            if (p != nullptr)
                MpxDeletePath(p);
        EXPECT_EQ(mpxGlobals.volumes, nullptr);
        EXPECT_EQ(mpxGlobals.paths, nullptr);
        EXPECT_EQ(mpxGlobals.buses, nullptr);
        EXPECT_EQ(mpxGlobals.federations, nullptr);
        EXPECT_EQ(mpxGlobals.hbaPorts, nullptr);
        EXPECT_EQ(mpxGlobals.arrayPorts, nullptr);
        MpxObjectsFini();
        MpxFreeLamDescriptors();
        mpxLamRegistrations = mpxLamRegistrationTable;
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
    MpxDevice *Add(uint32_t hba, uint64_t lun, const std::vector<uint8_t> &inquiry, uint8_t volume)
    {
        MpxDeviceIdRecord r = DevRecord(hba, 0, lun);
        OxsDiskIdUnion id = VolId(volume);
        MpxDevice *path = MpxAddPath(&r, inquiry.data(), &id, lam);
        added.push_back(path);
        return path;
    }
    // Path i of volume 1, alive, on HBA port i + 1 and array port i + 1.
    MpxDevice *AddAlivePath(uint32_t i)
    {
        MpxDevice *p = Add(i + 1, i, Inq("FRAME1", (uint8_t)(i + 1)), 1);
        if (p != nullptr)
            p->dead = 0;
        return p;
    }
    // The device record of that path (one reference, the caller's).
    static DsmZarvoDev *OpenPathRecord(uint32_t i)
    {
        OxsDevIdUnion id;
        DsmMakePathIdentity("mpio", i + 1, 0, i, &id, 0);
        return DsmZarvoDevOpen(&id);
    }
    void Delete(MpxDevice *path)
    {
        for (MpxDevice *&p : added)
            if (p == path)
                p = nullptr;
        MpxDeletePath(path);
    }
    LamDescriptor *lam = nullptr;
    std::vector<MpxDevice *> added;
};

} // namespace objfix
