// The SCSI port driver's entry points: driver-wide state, the connection to
// the fabric's simsan, the root-enumerated adapter instances (one per HBA the
// fabric gives this host), and the dispatch routines that route each request
// to the adapter or the LUN it is addressed to.
//
// Service key (Services\<name>): Parameters\FabricDirectory names the fabric
// directory; the host is the machine's computer name. An adapter instance is
// Enum\Root\SCSIADAPTER\NNNN with "Device Parameters\HbaName" naming its HBA
// (and Manufacturer, FirmwareVersion its identity, refreshed at each start);
// DriverEntry adds an instance for every HBA that has none. An instance whose
// HBA has left the fabric stays in the registry and fails to start, as a
// device whose hardware is gone.
#include <new>

#include "port_private.h"
#include "port_registry.h"

namespace qvstor::port
{

PortGlobals *Globals = nullptr;

namespace
{

std::unique_ptr<PortGlobals> globalsOwner;

const std::u16string kControl = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
const std::u16string kRootAdapters =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\SCSIADAPTER";
constexpr const char16_t *kAdapterClassGuid = u"{4D36E97B-E325-11CE-BFC1-08002BE10318}";

std::u16string counted_text(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The maker and firmware an adapter instance reports, beside its HBA name.
bool write_identity(RegKey &parameters, const qv::san::Hba &hba)
{
    if (hba.manufacturer.empty() || hba.firmware.empty())
        return true; // a server that does not send them: the readers' defaults
    return NT_SUCCESS(parameters.write_string(u"Manufacturer", to_u16(hba.manufacturer))) &&
           NT_SUCCESS(parameters.write_string(u"FirmwareVersion", to_u16(hba.firmware)));
}

// Adds Enum\Root\SCSIADAPTER\NNNN for each HBA that no instance names yet.
void create_adapter_instances(qv::san::Client &client)
{
    RegKey root;
    if (!NT_SUCCESS(root.open(kRootAdapters, true))) {
        DbgPrint("qvstorport: cannot create %s\n", to_utf8(kRootAdapters).c_str());
        return;
    }
    std::vector<std::u16string> instances = root.subkeys();
    std::vector<std::pair<std::string, std::u16string>> named; // HBA, its instance
    for (const auto &instance : instances) {
        RegKey parameters;
        std::u16string hba;
        if (NT_SUCCESS(parameters.open(kRootAdapters + u"\\" + instance + u"\\Device Parameters", false)) &&
            parameters.read_string(u"HbaName", hba))
            named.emplace_back(to_utf8(hba), instance);
    }
    ULONG next = 0;
    for (const qv::san::Hba &hba : client.hbas()) {
        const std::u16string *known = nullptr;
        for (const auto &n : named)
            if (n.first == hba.name)
                known = &n.second;
        if (known) {
            // The fabric may have changed the adapter's maker or firmware
            // since the instance was recorded.
            RegKey parameters;
            if (!NT_SUCCESS(parameters.open(kRootAdapters + u"\\" + *known + u"\\Device Parameters", true)) ||
                !write_identity(parameters, hba))
                DbgPrint("qvstorport: cannot record the identity of HBA %s\n", hba.name.c_str());
            continue;
        }
        std::u16string number;
        for (;; next++) {
            char text[8];
            std::snprintf(text, sizeof text, "%04u", next);
            number = to_u16(text);
            bool taken = false;
            for (const auto &instance : instances)
                taken = taken || instance == number;
            if (!taken)
                break;
        }
        next++;
        std::u16string path = kRootAdapters + u"\\" + number;
        RegKey key, parameters;
        std::u16string model = to_u16(hba.model.empty() ? std::string("HBA") : hba.model);
        if (!NT_SUCCESS(key.open(path, true)) ||
            !NT_SUCCESS(key.write_string(u"Service", Globals->ServiceName)) ||
            !NT_SUCCESS(key.write_string(u"ClassGUID", kAdapterClassGuid)) ||
            !NT_SUCCESS(key.write_multi(u"HardwareID", {u"QVSAN\\" + model, u"QVSAN\\HBA"})) ||
            !NT_SUCCESS(key.write_string(u"DeviceDesc", model + u" Fibre Channel Adapter")) ||
            !NT_SUCCESS(key.write_string(u"LocationInformation", to_u16(hba.name))) ||
            !NT_SUCCESS(parameters.open(path + u"\\Device Parameters", true)) ||
            !NT_SUCCESS(parameters.write_string(u"HbaName", to_u16(hba.name))) ||
            !write_identity(parameters, hba)) {
            DbgPrint("qvstorport: cannot record the adapter instance of HBA %s\n", hba.name.c_str());
            continue;
        }
        DbgPrint("qvstorport: HBA %s is adapter instance Root\\SCSIADAPTER\\%s\n", hba.name.c_str(),
                 to_utf8(number).c_str());
    }
}

NTSTATUS dispatch_create_close(PDEVICE_OBJECT device, PIRP irp)
{
    PortLun *lun = as_lun(device);
    if (lun != nullptr && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE &&
        (lun->SurpriseRemoved || lun->Deleted))
        return port_complete(irp, STATUS_NO_SUCH_DEVICE);
    PortAdapter *adapter = as_adapter(device);
    if (adapter != nullptr && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE &&
        adapter->Removed)
        return port_complete(irp, STATUS_NO_SUCH_DEVICE);
    return port_complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    if (PortAdapter *adapter = as_adapter(device))
        return adapter_device_control(adapter, irp);
    if (PortLun *lun = as_lun(device))
        return lun_device_control(lun, irp);
    return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatch_scsi(PDEVICE_OBJECT device, PIRP irp)
{
    if (PortLun *lun = as_lun(device))
        return lun_scsi(lun, irp);
    PortAdapter *adapter = as_adapter(device);
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (adapter == nullptr || srb == nullptr)
        return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // An SRB sent to the adapter goes to the LUN its address names.
    PortLun *target = adapter_find_lun(adapter, srb->PathId, srb->TargetId, srb->Lun);
    if (target == nullptr) {
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
        return port_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    }
    NTSTATUS status = lun_scsi(target, irp);
    ObDereferenceObject(target->Header.Self);
    return status;
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    if (PortAdapter *adapter = as_adapter(device))
        return adapter_pnp(adapter, irp);
    if (PortLun *lun = as_lun(device))
        return lun_pnp(lun, irp);
    return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    if (PortAdapter *adapter = as_adapter(device))
        return adapter_power(adapter, irp);
    if (PortLun *lun = as_lun(device))
        return lun_power(lun, irp);
    PoStartNextPowerIrp(irp);
    return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatch_system_control(PDEVICE_OBJECT device, PIRP irp)
{
    if (PortAdapter *adapter = as_adapter(device))
        return adapter_pass_down(adapter, irp);
    // A LUN answers no WMI request: the status stays what the sender set.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID driver_unload(PDRIVER_OBJECT)
{
    // Every device is gone by now: the PnP manager removed the adapters, and
    // each LUN waited until the last of its request records was freed. The
    // client still goes before the records' list: closing it joins the
    // threads that run replies, so none of them is left inside this driver,
    // and whatever simsan answers from now on is dropped with the
    // connection. A reply that came inside submit() runs from its request's
    // DPC, which the flush waits for.
    {
        ExAcquireFastMutex(&Globals->ClientLock);
        Globals->ClientPtr.store(nullptr);
        std::unique_ptr<qv::san::Client> client = std::move(Globals->Client);
        ExReleaseFastMutex(&Globals->ClientLock);
        client.reset();
    }
    KeFlushQueuedDpcs();
    ExDeleteNPagedLookasideList(&Globals->Requests);
    Globals = nullptr;
    globalsOwner.reset();
}

} // namespace

std::u16string to_u16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(c);
    return out;
}

std::string to_utf8(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

qv::san::Client *port_client()
{
    if (qv::san::Client *client = port_client_now())
        return client;
    if (Globals->FabricDirectory.empty())
        return nullptr;
    ExAcquireFastMutex(&Globals->ClientLock);
    if (!Globals->Client) {
        std::string error;
        Globals->Client = qv::san::Client::connect(Globals->FabricDirectory, Globals->HostName, &error);
        if (Globals->Client)
            Globals->ClientPtr.store(Globals->Client.get(), std::memory_order_release);
        else
            DbgPrint("qvstorport: fabric %s unreachable for host %s: %s\n", Globals->FabricDirectory.c_str(),
                     Globals->HostName.c_str(), error.c_str());
    }
    qv::san::Client *client = Globals->Client.get();
    ExReleaseFastMutex(&Globals->ClientLock);
    return client;
}

NTSTATUS port_complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PortAdapter *as_adapter(PDEVICE_OBJECT device)
{
    auto *header = static_cast<PortDeviceHeader *>(device->DeviceExtension);
    return header != nullptr && header->Signature == kAdapterSignature
               ? static_cast<PortAdapter *>(device->DeviceExtension)
               : nullptr;
}

PortLun *as_lun(PDEVICE_OBJECT device)
{
    auto *header = static_cast<PortDeviceHeader *>(device->DeviceExtension);
    return header != nullptr && header->Signature == kLunSignature
               ? static_cast<PortLun *>(device->DeviceExtension)
               : nullptr;
}

} // namespace qvstor::port

using namespace qvstor::port;

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    globalsOwner = std::make_unique<PortGlobals>();
    Globals = globalsOwner.get();
    Globals->Driver = DriverObject;
    ExInitializeFastMutex(&Globals->ClientLock);
    KeInitializeSpinLock(&Globals->PortNumberLock);
    ExInitializeNPagedLookasideList(&Globals->Requests, NULL, NULL, POOL_NX_ALLOCATION, sizeof(PortRequest),
                                    kRequestTag, 0);

    std::u16string servicePath = counted_text(RegistryPath);
    Globals->ServiceName = servicePath.substr(servicePath.rfind(u'\\') + 1);
    std::u16string text;
    RegKey parameters;
    if (NT_SUCCESS(parameters.open(servicePath + u"\\Parameters", false)) &&
        parameters.read_string(u"FabricDirectory", text))
        Globals->FabricDirectory = to_utf8(text);
    RegKey computer;
    if (NT_SUCCESS(computer.open(kControl + u"\\ComputerName\\ComputerName", false)) &&
        computer.read_string(u"ComputerName", text))
        Globals->HostName = to_utf8(text);

    DriverObject->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = dispatch_create_close;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
    DriverObject->MajorFunction[IRP_MJ_SCSI] = dispatch_scsi;
    DriverObject->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_system_control;
    DriverObject->DriverExtension->AddDevice = adapter_add_device;
    DriverObject->DriverUnload = driver_unload;

    if (Globals->FabricDirectory.empty()) {
        DbgPrint("qvstorport: no fabric configured; no adapters\n");
    } else if (qv::san::Client *client = port_client()) {
        create_adapter_instances(*client);
    }
    return STATUS_SUCCESS;
}
