// The array modules on simulated arrays, in process: a fabric in a temporary
// directory served by simsan's engine, a path driver whose devices send
// their SRBs to it as one initiator port, target port and LUN, the real
// registration table, and paths added through the object model the way the
// recognize callout adds them.
#pragma once

#include "mpx_fixture.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "lam_ops.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "qv/san/fabric.h"
#include "san.h"

namespace lamfix
{

using namespace mpxfix;
namespace san = qv::san;

// The low bits serve as numbers too: Add takes the last four bits of the initiator as the HBA port
// number and the low sixteen of the target as the target number, so kHba1 gives 1 and kSpb1 gives
// 0x201, which is 513.
inline constexpr san::Wwpn kHba0 = 0x21000051ab000000ull;
inline constexpr san::Wwpn kHba1 = 0x21000051ab000001ull;
inline constexpr san::Wwpn kFa1A0 = 0x500a51c000000010ull;
inline constexpr san::Wwpn kFa2A0 = 0x500a51c000000020ull;
inline constexpr san::Wwpn kFa1A1 = 0x500a51c000000011ull;
inline constexpr san::Wwpn kSpa0 = 0x500a51d000000100ull;
inline constexpr san::Wwpn kSpb0 = 0x500a51d000000200ull;
inline constexpr san::Wwpn kSpa1 = 0x500a51d000000101ull;
inline constexpr san::Wwpn kSpb1 = 0x500a51d000000201ull;
inline constexpr const char *kHost = "H1";

// What a path device stands for.
struct Nexus {
    // Borrowed from the fixture's fabric, which therefore has to outlive each device that holds a
    // Nexus.
    simsan::San *san;
    std::string host;
    san::Wwpn initiator, target;
    uint32_t lun;
};

// Set by SanEntry and kept from test to test; SetUp creates the driver only while this is null.
inline PDRIVER_OBJECT sanDriver = nullptr;
// Sees every command a path device sends (cleared by each test).
inline std::function<void(const simsan::CommandRequest &)> sanObserver;

// Runs an SRB against the fabric and fills it the way the port driver does.
inline NTSTATUS SanDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    // Another major function leaves srb null, and the request then completes as a success with
    // nothing transferred.
    auto *srb = location->MajorFunction == IRP_MJ_SCSI
                    ? static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb)
                    : nullptr;
    if (srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        const Nexus *n = static_cast<const Nexus *>(device->DeviceExtension);
        simsan::CommandRequest r;
        r.host = n->host;
        r.initiator = n->initiator;
        r.target = n->target;
        r.lun = n->lun;
        r.cdb.assign(srb->Cdb, srb->Cdb + srb->CdbLength);
        auto *data = static_cast<uint8_t *>(srb->DataBuffer);
        // A direction flag counts only together with a buffer; without one the request keeps its
        // default direction and carries no data.
        if ((srb->SrbFlags & SRB_FLAGS_DATA_IN) && data != nullptr) {
            r.direction = san::DataDirection::In;
            r.dataInLength = srb->DataTransferLength;
        } else if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) && data != nullptr) {
            r.direction = san::DataDirection::Out;
            r.dataOut.assign(data, data + srb->DataTransferLength);
        }
        // Kept now because the result overwrites DataTransferLength below, while the
        // short-transfer check and the residual both need the length first asked for.
        uint32_t asked = srb->DataTransferLength;
        // Called before the request is moved into execute, while its CDB and data are still there
        // to look at.
        if (sanObserver)
            sanObserver(r);
        simsan::CommandResult result = n->san->execute(std::move(r));
        srb->ScsiStatus = result.status;
        // A command that was not delivered has no SCSI outcome to interpret, so this check comes
        // ahead of the one on status.
        if (result.transport != san::Transport::Delivered) {
            srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            srb->DataTransferLength = 0;
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (result.status == 0) {
            // A read moves the smaller of what came back and what was asked; other commands count
            // what was asked less the residual. A read of 256 bytes that yields 96 copies 96, sets
            // both lengths to 96 and ends as DATA_OVERRUN with STATUS_BUFFER_OVERFLOW, which here
            // means a short transfer with usable data, not a failed one.
            uint32_t moved = (uint32_t)std::min<size_t>(result.data.size(), asked);
            if (r.direction == san::DataDirection::In)
                std::memcpy(data, result.data.data(), moved);
            else
                moved = asked - result.residual;
            srb->DataTransferLength = moved;
            srb->SrbStatus = moved < asked ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
            status = moved < asked ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
            irp->IoStatus.Information = moved;
        } else {
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->DataTransferLength = 0;
            // Sense is cut to the caller's buffer and the length set to what was copied: 18 bytes
            // for a 32-byte buffer leave 18. The AUTOSENSE_VALID bit is added only in this branch,
            // so without it the buffer holds nothing from this command.
            if (!result.sense.empty() && srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength > 0) {
                size_t n = std::min<size_t>(result.sense.size(), srb->SenseInfoBufferLength);
                std::memcpy(srb->SenseInfoBuffer, result.sense.data(), n);
                srb->SenseInfoBufferLength = (UCHAR)n;
                srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
            }
            status = STATUS_IO_DEVICE_ERROR;
        }
    } else if (srb != nullptr) {
        // Functions other than EXECUTE_SCSI succeed without reaching the fabric or the observer.
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    // The status goes in before completion, after which the IRP may be gone; the return value
    // therefore comes from the local.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS SanEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    sanDriver = driver;
    driver->DriverUnload = FakeUnload;
    driver->MajorFunction[IRP_MJ_CREATE] = FakeOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = FakeOpenClose;
    driver->MajorFunction[IRP_MJ_SCSI] = SanDispatch;
    return STATUS_SUCCESS;
}

inline int32_t SanInquiry(DsmZarvoDev *device, uint8_t *inquiry, ZarvoSCSIStatus_t *status)
{
    return OxsInquiry(device, inquiry, status);
}

// One path: its device, its record and, once added, its engine path.
struct LamPath {
    DEVICE_OBJECT *device = nullptr;
    DsmZarvoDev *record = nullptr;
    // Stays null when Add stops early, and TearDown then skips MpxDeletePath for this entry.
    MpxDevice *path = nullptr;
    LamDescriptor *lam = nullptr;
    // Filled by the claim, then read by Add for the volume id and by tests that look at the
    // product text at offset 16.
    std::vector<uint8_t> inquiry = std::vector<uint8_t>(256, 0);
};

class LamSanTest : public MpxTest
{
protected:
    // A topology the test shapes before SetUp opens the fabric.
    virtual void Shape(san::Topology &) {}

    // The topology has to be final before create_fabric writes it out, and the hooks, the
    // registration table and the switches have to be in place before MpxInitLams runs the
    // registrations.
    void SetUp() override
    {
        MpxTest::SetUp();
        if (sanDriver == nullptr) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Driver\\LamSanPath");
            ASSERT_EQ(IoCreateDriver(&name, SanEntry), STATUS_SUCCESS);
        }
        char tmpl[] = "/tmp/qv-lam-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        topology = san::default_topology(kHost);
        Shape(topology);
        std::string error;
        ASSERT_TRUE(san::create_fabric(dir, topology, error)) << error;
        fabric = simsan::San::open(dir, error, 2);
        ASSERT_TRUE(fabric) << error;
        mpxPlatformHooks = {};
        mpxPlatformHooks.inquiry = SanInquiry;
        mpxLamRegistrations = mpxLamRegistrationTable;
        mpxDriverSwitches = {};
        mpxDriverSwitches.hostId = 0x12345678;
        MpxObjectsInit();
        MpxInitLams();
        mpxLogSettings.level = ZX_LOG_DEBUG;
        mpxLogSettings.logMask = ~0ull;
        mpxLogSettings.multiBitLogMask = ~0ull;
    }
    // Goes from the top down: engine path, record, device, then the object model and the modules.
    // The fabric is closed after the devices that point into it, and its directory is removed once
    // nothing serves from it.
    void TearDown() override
    {
        for (LamPath &p : paths) {
            if (p.path != nullptr)
                MpxDeletePath(p.path);
            DsmZarvoDevClearTargets(p.record);
            DsmZarvoDevRelease(p.record);
            // The extension was built by placement new and IoDeleteDevice runs no destructors, so
            // the host string has to be destroyed by hand.
            static_cast<Nexus *>(p.device->DeviceExtension)->~Nexus();
            IoDeleteDevice(p.device);
        }
        paths.clear();
        MpxObjectsFini();
        MpxFreeLamDescriptors();
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        mpxPlatformHooks = {};
        sanObserver = nullptr;
        fabric.reset();
        // With an error code, a file that can't be removed doesn't throw and so doesn't keep the
        // base TearDown from running.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        MpxTest::TearDown();
    }

    // A path device and its record (not yet claimed).
    LamPath &Open(san::Wwpn initiator, san::Wwpn target, uint32_t lun, const char *host = kHost)
    {
        LamPath p;
        EXPECT_EQ(IoCreateDevice(sanDriver, sizeof(Nexus), nullptr, FILE_DEVICE_DISK, 0, FALSE, &p.device),
                  STATUS_SUCCESS);
        // The I/O manager clears this flag only for devices made during driver entry; one created
        // later would go on refusing opens.
        p.device->Flags &= ~DO_DEVICE_INITIALIZING;
        new (p.device->DeviceExtension) Nexus{fabric.get(), host, initiator, target, lun};
        OxsDevIdUnion id;
        // The number of paths opened so far is part of the identity, so two paths to one target
        // and LUN through different HBA ports still differ: the first gets 0, the next 1.
        DsmMakePathIdentity("mpio", (uint32_t)paths.size(), target & 0xFFFF, lun, &id, 0);
        p.record = DsmZarvoDevOpen(&id);
        DsmZarvoDevSetTargets(p.record, p.device, nullptr);
        paths.push_back(p);
        // The unit attention of the nexus's first command is not the test's.
        for (int i = 0; i < 4; i++) {
            // Six zero bytes are TEST UNIT READY. The loop ends at the first success; after four
            // failures the path is returned all the same, and the test's own commands show the
            // trouble.
            uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
            ZarvoSCSIStatus_t status;
            if (LamSendCdb(p.record, cdb, 6, nullptr, 0, LAM_DATA_NONE, 0, &status))
                break;
        }
        // The reference points into a vector, so the next Open or Add may leave it dangling. Use
        // it before then, or go through paths by index.
        return paths.back();
    }

    // Claims through the registry walk; the claiming module, or null.
    LamDescriptor *Claim(LamPath &p)
    {
        LamDescriptor *lam = nullptr;
        if (MpxLamClaim(p.record, p.inquiry.data(), &lam, nullptr) != 0)
            return nullptr;
        p.lam = lam;
        return lam;
    }

    // Opens, claims and adds a path as the recognize callout does.
    MpxDevice *Add(san::Wwpn initiator, san::Wwpn target, uint32_t lun)
    {
        LamPath &p = Open(initiator, target, lun);
        size_t index = paths.size() - 1;
        // An early return from here on leaves the entry in paths, so TearDown still releases the
        // record and device of a path that was refused.
        if (Claim(p) == nullptr)
            return nullptr;
        OxsDiskIdUnion volId;
        if (p.lam->getVolIdFromInq(p.inquiry.data(), &volId) != 0)
            return nullptr;
        MpxDeviceIdRecord r{};
        std::memcpy(&r.devId, p.record->identityRef, sizeof r.devId);
        r.hbaPortNumber = (uint32_t)(initiator & 0xF);
        r.target = target & 0xFFFF;
        r.lun = lun;
        MpxDevice *path = MpxAddPath(&r, p.inquiry.data(), &volId, p.lam);
        if (path == nullptr)
            return nullptr;
        // MpxAddPath is given the identity but not the record itself, so the link to the record
        // and the live state are set here, before a test uses the path.
        path->lower = p.record;
        path->dead = 0;
        paths[index].path = path;
        return path;
    }

    LamDescriptor *Module(const char *name) { return MpxLamDescriptorFind(name); }

    // A fault set on the running fabric.
    void Fault(const nlohmann::json &fault)
    {
        nlohmann::json out;
        std::string error;
        ASSERT_TRUE(fabric->set_fault(fault, out, error)) << error;
    }

    std::string dir;
    san::Topology topology;
    std::unique_ptr<simsan::San> fabric;
    std::vector<LamPath> paths;
};

// Every module but "generic" in state 0 (as the DSM registration leaves them).
inline void EnableModules()
{
    // The loop writes "generic" as well, which changes nothing because it is registered in that
    // state.
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        d->lamState = MPX_LAM_STATE_ENABLED;
}

} // namespace lamfix
