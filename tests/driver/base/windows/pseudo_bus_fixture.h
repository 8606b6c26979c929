// A pseudo bus in the in-process kernel for tests of the pseudo disks: the
// "\Device\OxaZarvo" directory their names go in, a started pseudo bus FDO
// with its port record, and the "oxav" identities a test configured, each
// unconfigured and closed (with the state its record left) after the test.
#pragma once

#include <vector>

#include "win_fixture.h"

#include "pseudo_bus.h"
#include "pseudo_disk.h"
#include "win_pnp.h"

namespace winfix
{

class PseudoBusTestBase : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\OxaZarvo");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_OPENIF, nullptr, nullptr);
        ASSERT_TRUE(NT_SUCCESS(ZwCreateDirectoryObject(&directory, 0xF000F, &attributes)));
        bus = NewDevice(ZARVO_WIN_KIND_PSDBFDO, sizeof(ZarvoWinBusExtension));
        ZarvoWinBusExtension *ext = Bus();
        InitializeListHead(&ext->reported);
        InitializeListHead(&ext->dropped);
        ZarvoInitializeCondVar(&ext->channel);
        ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
        ext->port = ZarvoWinPortReference(bus, ZARVO_WIN_PORT_PSEUDO_BUS);
    }
    void TearDown() override
    {
        // What PnP does to the bus's children when they go for good.
        while (!IsListEmpty(&Bus()->reported)) {
            auto *disk = CONTAINING_RECORD(Bus()->reported.Flink, ZarvoWinPsdExtension, busLinks);
            ZarvoWinPsDBusForget(disk->header.device);
            ZarvoWinDeletePsDPDO(disk->header.device);
        }
        for (OxsDeviceIdState *state : states) {
            ZarvoWinZarvoDev *record = state->mappedTop ? state->mappedTop->winDev : nullptr;
            EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
            OxsDeviceIdClose(state);
            if (record)
                if (ZarvoDevState *left = ZarvoDevStateFind(record))
                    ZarvoDevStateClose(left);
        }
        ZarvoWinPortDereference(Bus()->port);
        ZarvoFreeCondVar(&Bus()->channel);
        DeleteDevice(bus);
        ZwMakeTemporaryObject(directory);
        ZwClose(directory);
        memset(zarvoWinUserDevBitmap, 0, ZARVO_WIN_USER_DEV_BITMAP_BYTES);
        WinTest::TearDown();
    }
    ZarvoWinBusExtension *Bus() { return static_cast<ZarvoWinBusExtension *>(bus->DeviceExtension); }

    // A configured identity: the core exports it, so its record is a claimed
    // pseudo disk record mapped at top.
    OxsDeviceIdState *Configure(uint64_t value)
    {
        OxsDevIdUnion id = MakeId("oxav", 5, value);
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        EXPECT_EQ(OxsConfigDeviceId(state), 0u);
        states.push_back(state);
        return state;
    }
    // The PDOs the bus reports now.
    std::vector<DEVICE_OBJECT *> Relations()
    {
        DEVICE_RELATIONS *relations = nullptr;
        EXPECT_EQ(ZarvoWinPsDBusRelations(bus, &relations), STATUS_SUCCESS);
        std::vector<DEVICE_OBJECT *> out;
        for (ULONG i = 0; relations && i < relations->Count; i++) {
            out.push_back(relations->Objects[i]);
            ObDereferenceObject(relations->Objects[i]);
        }
        if (relations)
            ExFreePool(relations);
        return out;
    }

    HANDLE directory = nullptr;
    DEVICE_OBJECT *bus = nullptr;
    std::vector<OxsDeviceIdState *> states;
};

} // namespace winfix
