// Registration of the DSM with MPIO: the answers of the exports, one MPIO
// request per name, the exact-name lookup, the MPIO version check, the
// registration block, and the DSM's parameters (module subkeys, EnableLam,
// supported-device lists, ControlFlags).
#include "register_fixture.h"

// Writes the service's registry keys, registers DSMs by name and checks the returned status, the
// handle and the log. Registration depends on an initialised driver, a name, a recent enough MPIO
// and a Parameters key; the tests take these away one at a time and expect a refusal without a
// request to MPIO. The others follow a successful registration into its block, its list of modules
// and each module's descriptor.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_register_test
{
namespace
{

using namespace regfix;

// Requests to MPIO are counted by their log line, so a registration answered from an existing
// record adds nothing.
size_t MpioRegistrations()
{
    return LogCount("mpio: registered DSM");
}

TEST_F(RegisterTest, SameNameTwiceIsOneRegistrationAndOneMpioRequest)
{
    DsmRegistration *first = nullptr, *second = nullptr;
    ASSERT_EQ(Register("OxavDsm", &first), 0);
    ASSERT_EQ(Register("OxavDsm", &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(MpioRegistrations(), 1u);
    // Both calls log success, though only the first reached MPIO: the second finds the name and
    // returns the same record.
    EXPECT_EQ(LogCount("ZxDsmLamRegister: Register for DSM-OxavDsm succeeded with status(0)"), 2u);
    EXPECT_NE(first->mpioContext, 0u);
    EXPECT_NE(first->stamp, 0u);
    EXPECT_STREQ(first->name, "OxavDsm");
}

TEST_F(RegisterTest, LookupComparesTheWholeName)
{
    DsmRegistration *full = nullptr, *prefix = nullptr;
    ASSERT_EQ(Register("OxavDsm", &full), 0);
    EXPECT_EQ(ZxDsmFindRegistration("OxavDsm"), full);
    // A shorter and a longer name must both miss; comparing only the common length would accept
    // either.
    EXPECT_EQ(ZxDsmFindRegistration("Oxav"), nullptr);
    EXPECT_EQ(ZxDsmFindRegistration("OxavDsmX"), nullptr);
    // A name that is a prefix of a registered one is a DSM of its own.
    ASSERT_EQ(Register("Oxav", &prefix), 0);
    EXPECT_NE(prefix, full);
    EXPECT_EQ(MpioRegistrations(), 2u);
    EXPECT_EQ(ZxDsmFindRegistration("Oxav"), prefix);
}

TEST_F(RegisterTest, MpioOlderThanTheDsmNeedsIsNeverAsked)
{
    // Version 1.17 is too old. The refusal comes before MPIO is asked, and no record stays behind
    // under the name.
    SetMpioVersion(1, 17);
    DsmRegistration *handle = nullptr;
    EXPECT_EQ(Register("OxavDsm", &handle), -2);
    EXPECT_EQ(MpioRegistrations(), 0u);
    EXPECT_TRUE(LogHas("ZxDsmLamRegister: Register for DSM-OxavDsm failed with status(-2)"));
    EXPECT_EQ(ZxDsmFindRegistration("OxavDsm"), nullptr);
}

TEST_F(RegisterTest, RefusedWithoutInitialisationOrName)
{
    DsmRegistration *handle = nullptr;
    EXPECT_EQ(Register(nullptr, &handle), -2);
    // A nonzero value means the driver is not initialised. That has its own answer, -1, while a
    // missing name gives -2.
    mpxDriverNotInitialized = 1;
    EXPECT_EQ(Register("OxavDsm", &handle), -1);
    EXPECT_EQ(MpioRegistrations(), 0u);
}

TEST_F(RegisterTest, UnregistrationIsAlwaysRefused)
{
    DsmRegistration *handle = nullptr;
    // A null handle gets the same refusal as a real one. Only the cancel succeeds, and the
    // registration can still be found afterwards.
    EXPECT_EQ(ZxDsmLamQueryUnregister(nullptr, nullptr), -3);
    ASSERT_EQ(Register("OxavDsm", &handle), 0);
    EXPECT_EQ(ZxDsmLamQueryUnregister(handle, nullptr), -3);
    EXPECT_EQ(ZxDsmLamUnregister(handle, nullptr), -3);
    EXPECT_EQ(ZxDsmLamCancelUnregister(handle), 0);
    EXPECT_EQ(ZxDsmFindRegistration("OxavDsm"), handle);
}

TEST_F(RegisterTest, BlockCarriesTheEntriesAndTheVersionOfItsWord)
{
    auto *ext = static_cast<DsmDriverExtension *>(IoGetDriverObjectExtension(dsmDriver, dsmDriver));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Harlo OXA Quorvanel DSM");
    // An empty registration is enough, as the block is checked only for carrying its address as
    // the context.
    DsmRegistration registration = {};
    DSM_INIT_DATA init;
    DsmFillInitData(&init, &registration, dsmDriver, ext, &name);
    // The size is a literal, so a change to the structure's layout fails here.
    EXPECT_EQ(init.InitDataSize, 376u);
    EXPECT_EQ(init.DsmContext, &registration);
    EXPECT_EQ(init.DriverObject, dsmDriver);
    EXPECT_EQ(init.MpioVersionWord, 4u);
    EXPECT_EQ(init.DsmVersion.MajorVersion, 6u);
    EXPECT_EQ(init.DsmVersion.MinorVersion, 4u);
    EXPECT_EQ(init.DsmVersion.ProductBuild, 186u);
    EXPECT_EQ(init.DsmVersion.QfeNumber, 0u);
    // Both arrays are matched by position, so an entry added to one needs its partner at the same
    // index in the other, and the loop bound of 19 must grow with them.
    const void *entries[] = {(void *)init.DsmInquireDriver,    (void *)init.DsmCompareDevices,
                             (void *)init.DsmGetSerialText,    (void *)init.DsmGetControllerInfo,
                             (void *)init.DsmSetDeviceInfo,    (void *)init.DsmIsPathActive,
                             (void *)init.DsmPathVerify,       (void *)init.DsmInvalidatePath,
                             (void *)init.DsmMoveDevice,       (void *)init.DsmRemovePending,
                             (void *)init.DsmRemoveDevice,     (void *)init.DsmRemovePath,
                             (void *)init.DsmSrbDeviceControl, (void *)init.DsmLBGetPath,
                             (void *)init.DsmInterpretError,   (void *)init.DsmUnload,
                             (void *)init.DsmSetCompletion,    (void *)init.DsmCategorizeRequest,
                             (void *)init.DsmBroadcastSrb};
    const void *expected[] = {(void *)ZxDsmInquire,          (void *)ZxDsmCompareDevices,
                              (void *)ZxDsmGetSerialText,    (void *)ZxDsmGetControllerInfo,
                              (void *)ZxDsmSetDeviceInfo,    (void *)ZxDsmIsPathActive,
                              (void *)ZxDsmPathVerify,       (void *)ZxDsmInvalidatePath,
                              (void *)ZxDsmMoveDevice,       (void *)ZxDsmRemovePending,
                              (void *)ZxDsmRemoveDevice,     (void *)ZxDsmRemovePath,
                              (void *)ZxDsmSrbDeviceControl, (void *)ZxDsmLBGetPath,
                              (void *)ZxDsmInterpretError,   (void *)ZxDsmUnload,
                              (void *)ZxDsmSetCompletion,    (void *)ZxDsmCategorizeRequest,
                              (void *)ZxDsmBroadcastSrb};
    for (size_t i = 0; i < 19; i++)
        EXPECT_EQ(entries[i], expected[i]) << "entry " << i + 1;

    // The block still holds version 6.4 from the first fill, so a major version of 0 shows that
    // the fill itself leaves no old version behind under word 3. The word is global and is set
    // back to 4 afterwards.
    mpxMpioVersionWord = 3;
    DsmFillInitData(&init, &registration, dsmDriver, ext, &name);
    EXPECT_EQ(init.MpioVersionWord, 3u);
    EXPECT_EQ(init.DsmVersion.MajorVersion, 0u);
    mpxMpioVersionWord = 4;
}

TEST_F(RegisterTest, ParametersEnableModulesAndFillTheirSupportedDevices)
{
    WriteDword(kParameters, u"ControlFlags", 0x55);
    // The elements have 17, 8, 5 and 28 characters. The first 8 are the vendor and the rest the
    // product, so 8 is the shortest usable length and 24 the longest; two of the four are kept.
    WriteList(kParameters + u"\\kald",
              {u"OXA     KALDERION", u"OXA     ", u"SHORT", u"OXA     KALDERION-TOO-LONG-A"});
    WriteDword(kParameters + u"\\kald", u"EnableLam", 1);
    // This subkey is enabled and has a list, but no module has that name, so it must not reach the
    // registration.
    WriteList(kParameters + u"\\nomodule", {u"ZZZ     ANY"});
    WriteDword(kParameters + u"\\nomodule", u"EnableLam", 1);
    // A key without values: the module joins the registration but is not enabled.
    CreateKeyPath(kParameters + u"\\hphsx");
    DsmRegistration *handle = nullptr;
    ASSERT_EQ(Register("OxavDsm", &handle), 0);
    EXPECT_EQ(handle->controlFlags, 0x55u);
    ASSERT_NE(handle->lams, nullptr);
    // The list is circular, so arriving back at the head after two steps proves exactly two
    // members.
    EXPECT_EQ(handle->lams->next->next, handle->lams) << "two known modules, the unknown one dropped";

    LamDescriptor *kald = MpxLamDescriptorFind("kald");
    LamDescriptor *hphsx = MpxLamDescriptorFind("hphsx");
    EXPECT_EQ(kald->lamState, MPX_LAM_STATE_ENABLED);
    EXPECT_EQ(hphsx->lamState, MPX_LAM_STATE_REGISTERED) << "EnableLam absent keeps the state";
    EXPECT_EQ(hphsx->dsmRegistered, 1u);
    EXPECT_EQ(kald->dsmRegistered, 0u);
    EXPECT_NE(MpxFindSupportedDevice(kald->supportedDevices, "OXA     ", "KALDERION"), nullptr);
    // The element of exactly 8 characters is stored with an empty product.
    EXPECT_NE(MpxFindSupportedDevice(kald->supportedDevices, "OXA     ", ""), nullptr);
    int count = 0;
    for (MpxSupportedDevice *e = kald->supportedDevices; e != nullptr; e = e->next)
        count++;
    EXPECT_EQ(count, 2) << "elements under 8 or over 24 characters are skipped";
    EXPECT_TRUE(LogHas("\"SHORT\" of kald is not 8 to 24 characters long; skipped"));
    // The 28-character element is logged cut to its first 24.
    EXPECT_TRUE(LogHas("\"OXA     KALDERION-TOO-LO\" of kald is not 8 to 24 characters long; skipped"));
    // Here the start of a module name is enough: "ka" reaches the registration that holds kald.
    // The lookup by DSM name accepts no such prefix.
    EXPECT_EQ(ZxDsmFindRegistrationByLam("ka"), handle);
    EXPECT_EQ(ZxDsmFindRegistrationByLam("nomodule"), nullptr);
}

TEST_F(RegisterTest, ModuleCountComesFromTheParametersKey)
{
    // Another subkey first under the service key, without subkeys of its own.
    DeleteTree(kService);
    // Enum has no subkeys. A count taken from it and not from Parameters would be 0, and kald
    // would never be read.
    CreateKeyPath(kService + u"\\Enum");
    WriteList(kParameters + u"\\kald", {u"OXA     KALDERION"});
    WriteDword(kParameters + u"\\kald", u"EnableLam", 1);
    DsmRegistration *handle = nullptr;
    ASSERT_EQ(Register("OxavDsm", &handle), 0);
    ASSERT_NE(handle->lams, nullptr);
    EXPECT_STREQ(handle->lams->lamName.Buffer, "kald");
    EXPECT_EQ(MpxLamDescriptorFind("kald")->lamState, MPX_LAM_STATE_ENABLED);
}

TEST_F(RegisterTest, ServiceWithoutParametersIsRefused)
{
    // The service key exists but is empty, which separates a missing Parameters key from a missing
    // service.
    DeleteTree(kService);
    CreateKeyPath(kService);
    DsmRegistration *handle = nullptr;
    EXPECT_EQ(Register("OxavDsm", &handle), -2);
    EXPECT_EQ(MpioRegistrations(), 0u);
}

} // namespace
} // namespace dsm_register_test
