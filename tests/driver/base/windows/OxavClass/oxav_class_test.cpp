// The class driver stub, loaded from its image into a kernel of this
// process: it owns one unnamed device while loaded and none after unload.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "qv/machine.h"
#include "qv/registry.h"

TEST(OxavClassDriver, OwnsOneUnnamedDeviceUntilUnload)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv-oxavclass-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    qv::set_machine_dir(dir);
    {
        // The scope drops this registry handle, after the flush, before the kernel is started on
        // the same directory.
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
        const std::string key = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavClass";
        ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
        // Type 1 is a kernel driver and Start 3 means start on demand, so the explicit
        // ZwLoadDriver below is what loads it.
        ASSERT_EQ(r->set_dword(key, "Type", 1), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(key, "Start", 3), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(key, "ImagePath", "System32\\drivers\\OxavClass.sys"), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    // The kernel is given the directory that holds the built image.
    std::string drivers = std::filesystem::path(OXAVCLASS_PATH).parent_path().string();
    ASSERT_EQ(QvkIoInitialize(drivers.c_str()), STATUS_SUCCESS);
    UNICODE_STRING service;
    RtlInitUnicodeString(&service, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavClass");
    ASSERT_EQ(ZwLoadDriver(&service), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = QvkFindDriver(u"OxavClass");
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(driver->DeviceObject, nullptr);
    // DeviceObject heads the driver's device list, so an empty NextDevice means exactly one
    // device.
    EXPECT_EQ(driver->DeviceObject->NextDevice, nullptr);
    EXPECT_EQ(driver->DeviceObject->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
    // Gives back the reference from QvkFindDriver before the unload, so it does not keep the
    // driver object alive.
    ObDereferenceObject(driver);
    EXPECT_EQ(ZwUnloadDriver(&service), STATUS_SUCCESS);
    EXPECT_EQ(QvkFindDriver(u"OxavClass"), nullptr);
    std::string report;
    EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
