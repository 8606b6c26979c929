// The device entries MPIO calls: which devices the DSM's supported-device
// lists take, the claim of a listed device no array module takes (a
// pass-through LUN), its verification, description and departure.
#include "register_fixture.h"

#include "mpx_objects.h"
#include "qv/storport/ioctl.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_callbacks_test
{
namespace
{

using namespace regfix;

// One entry of a supported-device list and the answer DsmListElementMatches must give for it.
struct ElementCase {
    const char16_t *element;
    int32_t matches;
};

// Against the key of vendor "OXA" and product "KALDERION".
const ElementCase kElements[] = {
    {u"OXA     ", 1},           {u"OXA     KALDERION", 1}, {u"oxa     kalderion", 1}, {u"OXA     KALD", 1},
    {u"OXA     KALDERIONX", 0}, {u"QRT     ", 0},          {u"OXA     SYMMETRIX", 0},
};

TEST(DsmSupportedList, ElementIsACaseInsensitivePrefixNeverLongerThanTheKey)
{
    WCHAR key[25];
    size_t length = 0;
    // The vendor is padded with spaces to eight characters and the product follows unpadded, so
    // the key here is 8 + 9 = 17 characters long. An entry must carry the same padding to match.
    DsmDeviceKey("OXA", "KALDERION", key, &length);
    EXPECT_EQ(std::u16string(key, length), u"OXA     KALDERION");
    for (const ElementCase &c : kElements) {
        // The length goes to the matcher explicitly. "OXA     KALD" (12 characters) matches the
        // 17-character key as a prefix, while "OXA     KALDERIONX" (18) is longer than the key and
        // fails.
        size_t n = std::char_traits<char16_t>::length(c.element);
        EXPECT_EQ(DsmListElementMatches(c.element, n, key, length), c.matches)
            << std::string(c.element, c.element + n);
    }
}

// Path devices that also answer their SCSI address.
struct AddressExt {
    // Lives in the device extension. SetUp fills it and AddressDispatch copies it out whole.
    SCSI_ADDRESS address;
};
// Set by AddressEntry and kept for the life of the process, so that later tests reuse the driver.
PDRIVER_OBJECT addressDriver = nullptr;

// Answers the address query itself and hands every other request to FakeDispatch. The IRP belongs
// to the I/O manager once it is completed, so the status returned is a constant and not read back
// from it.
NTSTATUS AddressDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_GET_ADDRESS) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer,
                    &static_cast<AddressExt *>(device->DeviceExtension)->address, sizeof(SCSI_ADDRESS));
        irp->IoStatus.Status = STATUS_SUCCESS;
        // For a buffered request this is the number of bytes handed back to the caller; with 0 the
        // address would not arrive.
        irp->IoStatus.Information = sizeof(SCSI_ADDRESS);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return FakeDispatch(device, irp);
}

NTSTATUS AddressEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    addressDriver = driver;
    driver->MajorFunction[IRP_MJ_SCSI] = AddressDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AddressDispatch;
    return STATUS_SUCCESS;
}

// A storage device descriptor of the vendor and product.
std::vector<uint8_t> Descriptor(const char *vendor, const char *product)
{
    // The zero fill ends both strings: the vendor has 16 bytes from offset 64 and the product the
    // rest from offset 80. A vendor of 16 characters or more would run into the product.
    std::vector<uint8_t> d(128, 0);
    auto *desc = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR *>(d.data());
    desc->Version = sizeof *desc;
    desc->Size = (ULONG)d.size();
    desc->VendorIdOffset = 64;
    desc->ProductIdOffset = 80;
    std::memcpy(d.data() + 64, vendor, std::strlen(vendor));
    std::memcpy(d.data() + 80, product, std::strlen(product));
    return d;
}

// Gives each test a registered DSM and one path device at a known SCSI address. The order in SetUp
// matters: the list is written before Register, and the device is created last.
class CallbacksTest : public RegisterTest
{
protected:
    void SetUp() override
    {
        // A driver name can be created only once, so only the first test of the process does it.
        if (addressDriver == nullptr) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Driver\\QvAddressedPath");
            ASSERT_EQ(IoCreateDriver(&name, AddressEntry), STATUS_SUCCESS);
        }
        RegisterTest::SetUp();
        MpxObjectsInit();
        // The entry is the padded vendor alone, so as a prefix it takes any product of "OXA".
        WriteList(kParameters + u"\\kald", {u"OXA     "});
        ASSERT_EQ(Register("OxavDsm", &registration), 0);
        ASSERT_EQ(
            IoCreateDevice(addressDriver, sizeof(AddressExt), nullptr, FILE_DEVICE_DISK, 0, FALSE, &path),
            STATUS_SUCCESS);
        auto *ext = static_cast<AddressExt *>(path->DeviceExtension);
        // Port 3, bus 0, target 1, LUN 5. The tests find these again in the device number
        // 0x80030105 and in the serial text "3_1_5_0".
        ext->address = {sizeof(SCSI_ADDRESS), 3, 0, 1, 5};
        // A driver that creates a device outside its entry routine has to clear this flag itself;
        // until then the I/O manager refuses to attach to the device.
        path->Flags &= ~DO_DEVICE_INITIALIZING;
        fakePath.inquiry = DiskInquiry("OXA", "KALDERION");
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when the device may not
        // exist.
        if (path != nullptr)
            IoDeleteDevice(path);
        MpxObjectsFini();
        RegisterTest::TearDown();
    }
    // Offers the path device to the DSM under the given names. The descriptor lives only for the
    // duration of the call.
    NTSTATUS Inquire(const char *vendor, const char *product, PVOID *id)
    {
        std::vector<uint8_t> d = Descriptor(vendor, product);
        return ZxDsmInquire(registration, path, path, reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR *>(d.data()),
                            nullptr, id);
    }
    DsmRegistration *registration = nullptr;
    PDEVICE_OBJECT path = nullptr;
};

TEST_F(CallbacksTest, UnlistedDeviceIsNotSupported)
{
    // Starts non-null, so the null below shows that a refusal clears the identifier.
    PVOID id = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(Inquire("QRT     ", "RAID 5", &id), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(registration->claimedCount, 0u);
    EXPECT_TRUE(LogHas("isnot claimed by DSM-OxavDsm"));
}

TEST_F(CallbacksTest, ListedDeviceNoModuleTakesIsAPassThroughLunUntilItDeparts)
{
    PVOID id = nullptr;
    ASSERT_EQ(Inquire("OXA     ", "KALDERION", &id), STATUS_SUCCESS);
    // The identifier MPIO gets is the DSM's own record, which lets the test look inside it.
    auto *record = static_cast<DsmZarvoDev *>(id);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(LogHas("with type OXA     KALDERION is claimed by DSM-OxavDsm as a pass-thru LUN"));
    EXPECT_EQ(record->enginePath, nullptr);
    EXPECT_EQ(record->deviceNumber, 0x80030105u);
    EXPECT_EQ(record->registration, registration);
    EXPECT_EQ(registration->claimedCount, 1u);
    EXPECT_EQ(registration->inquiries, 0u);
    // Even compared with itself the device is not the same, so MPIO will not group pass-through
    // devices into one multipath disk.
    EXPECT_FALSE(ZxDsmCompareDevices(registration, id, id));

    // MPIO's path identifier is kept for a pass-through device.
    PVOID pathId = reinterpret_cast<PVOID>(0x1234);
    EXPECT_EQ(ZxDsmSetDeviceInfo(registration, path, id, &pathId), STATUS_SUCCESS);
    EXPECT_EQ(pathId, reinterpret_cast<PVOID>(0x1234));
    EXPECT_TRUE(ZxDsmIsPathActive(registration, pathId, id));
    EXPECT_EQ(record->active, 1u);
    EXPECT_EQ(ZxDsmPathVerify(registration, id, pathId), STATUS_SUCCESS);
    EXPECT_TRUE(LogHas("is tested alive "));
    // In INQUIRY data a first byte of 0x7F says that there is no logical unit at this address, and
    // the verification counts that as a dead path.
    fakePath.inquiry[0] = 0x7F;
    EXPECT_EQ(ZxDsmPathVerify(registration, id, pathId), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(LogHas("is tested dead"));

    CONTROLLER_INFO *controller = nullptr;
    ASSERT_EQ(ZxDsmGetControllerInfo(registration, id, DSM_CNTRL_FLAGS_ALLOCATE, &controller),
              STATUS_SUCCESS);
    EXPECT_EQ(controller->IdentifierType, 1u);
    EXPECT_EQ(controller->IdentifierLength, 8u);
    // The first four of the identifier's eight bytes are the registration's stamp.
    EXPECT_EQ(std::memcmp(controller->Identifier, &registration->stamp, 4), 0);
    EXPECT_EQ(controller->State, 4u);
    // With the allocate flag the DSM takes the structure from pool and the caller frees it; the
    // serial text below is freed the same way.
    ExFreePool(controller);
    CONTROLLER_INFO *none = nullptr;
    // Without the allocate flag the caller must bring its own structure, so a null one is refused.
    EXPECT_EQ(ZxDsmGetControllerInfo(registration, id, DSM_CNTRL_FLAGS_CHECK_STATE, &none),
              STATUS_INVALID_PARAMETER);
    char *serial = ZxDsmGetSerialText(registration, id);
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial, "mpio&0001&0001&3_1_5_0");
    ExFreePool(serial);

    // MPIO's departure order.
    PVOID proposed = reinterpret_cast<PVOID>(0x99);
    EXPECT_EQ(ZxDsmInvalidatePath(registration, 0x80000000u, pathId, &proposed), STATUS_SUCCESS);
    EXPECT_EQ(proposed, reinterpret_cast<PVOID>(0x99));
    EXPECT_EQ(ZxDsmRemovePending(registration, id), STATUS_SUCCESS);
    // The pending removal only marks the record. The claim is dropped by ZxDsmRemoveDevice, after
    // which the test looks at the registration and no longer at the record.
    EXPECT_EQ(record->removePending, 1u);
    EXPECT_EQ(ZxDsmRemoveDevice(registration, id, pathId), STATUS_SUCCESS);
    EXPECT_EQ(registration->claimedCount, 0u);
    EXPECT_EQ(ZxDsmRemovePath(registration, pathId), STATUS_SUCCESS);
    EXPECT_TRUE(LogHas("ZxDsmRemovePending: Path(0x"));
    EXPECT_TRUE(LogHas("of DSM-OxavDsm on PathId(0x1234) is removed"));
    EXPECT_TRUE(LogHas("ZxDsmRemovePath: DSM-OxavDsm, Path(0x1234) is removed"));
}

TEST_F(CallbacksTest, MoveDeviceNeedsAnIdentifierAndBothPaths)
{
    DSM_IDS empty = {};
    // The empty list is reported even though both paths are null too, so the identifiers are
    // checked before the paths.
    EXPECT_EQ(ZxDsmMoveDevice(registration, &empty, nullptr, nullptr, 0), STATUS_DEVICE_DOES_NOT_EXIST);
    // The identifier and the paths are invented numbers; the call must succeed without reading
    // through them.
    DSM_IDS one = {1, 0, {reinterpret_cast<PVOID>(8)}};
    EXPECT_EQ(ZxDsmMoveDevice(registration, &one, reinterpret_cast<PVOID>(1), nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZxDsmMoveDevice(registration, &one, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2), 0),
              STATUS_SUCCESS);
}

} // namespace
} // namespace dsm_callbacks_test
