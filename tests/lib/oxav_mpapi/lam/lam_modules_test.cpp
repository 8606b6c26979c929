// Loading the module list, choosing a device's module, the wrappers and the
// tables of names, extensions and policies.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

class Modules : public testing::Test
{
protected:
    // Writes the module list with its version line first, then loads it, so a test passes only its
    // module lines.
    void load(const std::string &lines)
    {
        device.write("mpaa.lams", "global:version:6.4.0\n" + lines);
        ASSERT_EQ(LamLoadModules(&list, &status), 0);
    }
    // Unloading leaves the list handle itself allocated, so it is freed separately. A test that
    // has already unloaded still gets here with a non-null list, which makes this a second unload
    // of the same handle.
    void TearDown() override
    {
        if (list) {
            LamUnloadModules(list, &status);
            free(list);
        }
    }
    // Walks the chain from its head, so the result shows the order in which modules are asked.
    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        for (LamModuleEntry *e = list->first; e; e = e->next)
            out.push_back(e->key);
        return out;
    }
    // Takes the record by value because the lookup gets a writable pointer, so any mark it sets
    // stays out of the caller's record. An empty string means that no module claimed the device.
    std::string claimer(Bytes r)
    {
        LamModuleEntry *e = LamModuleForInquiry(list->first, r.data(), &status);
        return e ? e->key : "";
    }
    LamDevice device;
    LamModuleList *list = nullptr;
    uint32_t status = 7;
};

TEST_F(Modules, TheFileOrderDecidesAndGenericComesLast)
{
    // The key kaldx loads the module kald, the unmanaged zep is left out, and the unknown nosuch
    // is dropped without failing the load.
    load("managed:hphsx\nmanaged:kaldx\nunmanaged:zep\nmanaged:hpxp\nmanaged:generic:ACME\nmanaged:nosuch\n");
    EXPECT_EQ(keys(), (std::vector<std::string>{"hphsx", "kald", "hpxp", "generic"}));
    EXPECT_EQ(claimer(Record("HP", "HSV110")), "hphsx");
    EXPECT_EQ(claimer(Record("HP", "HSV210")), "hpxp");
    EXPECT_EQ(claimer(Record("ACME", "ANYTHING")), "generic");
    // Nobody claims this device: zep was unmanaged, and the generic module was given the vendor
    // ACME only.
    EXPECT_EQ(claimer(Record("QRT", "ZEPHYR")), "");
    EXPECT_EQ(status, 0x0EBAD025u);
    // Loading stores a state in the library's shared ops table, and unloading sets it back to
    // null. Tables are therefore shared between tests, and a list left loaded would show in the
    // next one.
    EXPECT_NE(LamKaldOps.state, nullptr);
    // Loading again into a loaded handle is refused and keeps the list.
    LamModuleList *again = list;
    EXPECT_EQ(LamLoadModules(&again, &status), -2);
    EXPECT_EQ(status, 0x0EBAD012u);
    EXPECT_EQ(again, list);
    EXPECT_EQ(LamUnloadModules(list, &status), 0);
    EXPECT_EQ(LamKaldOps.state, nullptr);
    EXPECT_EQ(LamHphsxOps.state, nullptr);
}

TEST_F(Modules, WithoutAModuleListOnlyGenericServes)
{
    // No list file is written here, and loading still succeeds. The generic module is present but
    // has no vendor to claim, so even a Kalderion record finds no module.
    ASSERT_EQ(LamLoadModules(&list, &status), 0);
    EXPECT_EQ(keys(), (std::vector<std::string>{"generic"}));
    EXPECT_EQ(claimer(Record("OXA", "KALDERION", "5A00", 143)), "");
    EXPECT_EQ(status, 0x0EBAD025u);
}

TEST_F(Modules, TheQuendMarkIsCopiedBeforeTheClaims)
{
    load("managed:vortagen\nmanaged:quend\n");
    Bytes quend = Record("QRT", "VRAID", "0100");
    // The byte at 160 is an offset to the mark, counted from byte 161: 161 + 20 = 181. The record
    // is otherwise a plain QRT one and vortagen stands first in the list, so only the mark can
    // turn the claim to quend.
    quend[160] = 20;
    memcpy(&quend[181], "Quend", 5);
    EXPECT_EQ(claimer(quend), "quend");
    char name[LAM_NAME_BYTES];
    // This call gets the original record, not the copy claimer used, so it has to find the mark by
    // itself.
    EXPECT_EQ(OxavLamGetLamName(list, quend.data(), name, &status), 0);
    EXPECT_STREQ(name, "quend");
    // A mark that would lie past the record is no mark.
    Bytes far = Record("QRT", "VRAID", "0100");
    far[160] = 90;
    memcpy(&far[250], "Quen", 4);
    EXPECT_EQ(claimer(far), "vortagen");
    EXPECT_EQ(OxavLamGetLamName(list, far.data(), name, &status), 0);
    EXPECT_STREQ(name, "Vortagen");
}

TEST_F(Modules, WrappersCallTheClaimingModuleOrSayWhyNot)
{
    load("managed:kald\nmanaged:hphsx\nmanaged:vortagen\n");
    Bytes kald = Record("OXA", "KALDERION", "5A00", 143);
    char name[LAM_NAME_BYTES];
    EXPECT_EQ(OxavLamGetLamName(list, kald.data(), name, &status), 0);
    EXPECT_STREQ(name, "Kalderion");
    Bytes none = Record("NOBODY", "NOTHING");
    // An unclaimed device and a null record both return -2, and only the status tells them apart.
    EXPECT_EQ(OxavLamGetLamName(list, none.data(), name, &status), -2);
    EXPECT_EQ(status, 0x0EBAD025u);
    EXPECT_EQ(OxavLamGetLamName(list, nullptr, name, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
    char text[128];
    Bytes hsx = Record("HP", "HSV110");
    // The two controller names are adjacent 10-byte fields at bytes 36 and 46 with no terminator
    // between them. The second copy overwrites the xx, so a decoder that reads past ten characters
    // would run into the B name.
    memcpy(&hsx[36], "CTRL-AAAAAxx", 12);
    memcpy(&hsx[46], "CTRL-BBBBB", 10);
    // The hphsx module has no attributes to give and says so with its own status, though the same
    // record yields both lines below.
    EXPECT_EQ(OxavLamGetArraySpecificAttributesFromInquiry(list, hsx.data(), text, &status), -2);
    EXPECT_EQ(status, 0x0EBAD00Cu);
    EXPECT_EQ(OxavLamGetArraySpecificLineFromInquiry(list, hsx.data(), 1, text, &status), 0);
    EXPECT_STREQ(text, "Controller: HSV110       Controller A: CTRL-AAAAA     Controller B: CTRL-BBBBB\n");
    EXPECT_EQ(OxavLamGetArraySpecificLineFromInquiry(list, hsx.data(), 0, text, &status), 0);
    EXPECT_STREQ(text, "HP      :HSV110          ");
    EXPECT_EQ(OxavLamGetArraySpecificLineFromInquiry(list, kald.data(), 1, text, &status), 0);
    EXPECT_STREQ(text, "OXA     :KALDERION       ");
    Bytes qrt = Record("QRT", "VRAID", "0100");
    // Byte 174 is the length of the text that starts at byte 175. Sixteen is the longest accepted,
    // and its last character gives way to the terminator, so the P is missing. Seventeen is
    // refused.
    qrt[174] = 16;
    memcpy(&qrt[175], "ABCDEFGHIJKLMNOP", 16);
    EXPECT_EQ(OxavLamGetArraySpecificAttributesFromInquiry(list, qrt.data(), text, &status), 0);
    EXPECT_STREQ(text, "ABCDEFGHIJKLMNO");
    qrt[174] = 17;
    EXPECT_EQ(OxavLamGetArraySpecificAttributesFromInquiry(list, qrt.data(), text, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
    LamDeviceInfo info;
    EXPECT_EQ(OxavLamGetDeviceInfoStringsFromInquiry(nullptr, qrt.data(), &info, nullptr, &status), -2);
    EXPECT_EQ(status, 0x0EBAD001u);
}

TEST_F(Modules, VariantsAnswerTheirOwnWay)
{
    int state = 1;
    char text[64];
    uint32_t s = 0;
    Bytes r = Record("IBM", "2105");
    EXPECT_EQ(LamEssOps.GetArraySpecificLine(&state, r.data(), 1, text, &s), 1);
    EXPECT_EQ(s, 0x0EBAD002u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(LamGenericOps.GetArraySpecificLine(&state, r.data(), 1, text, &s), 0);
    EXPECT_STREQ(text, "IBM     :2105            ");
    EXPECT_EQ(LamEssOps.Init(nullptr, &s), -2);
    EXPECT_EQ(s, 0x0EBAD001u);
    EXPECT_EQ(LamEssOps.Fini(nullptr, &s), 1);   // variant C
    EXPECT_EQ(LamKaldOps.Fini(nullptr, &s), -2); // variant B
    uint32_t word = 9;
    EXPECT_EQ(LamEssOps.Reserved(&state, &state, &word, &s), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(LamEssOps.Reserved(&state, nullptr, &word, &s), -2);
    LamModuleInfo info{};
    EXPECT_EQ(LamFenquilOps.GetLamName(&state, &info, &s), 0);
    EXPECT_EQ(info.version, 1u);
    // Vendor and product are padded to 8 and 16 characters and joined, 24 in all.
    EXPECT_STREQ(info.vendorProduct, "Fenquil Garvonix        ");
    EXPECT_STREQ(info.moduleName, "fenquil");
    // Changing a copy keeps the shared table intact. With the static flag off the module must be
    // refused and the list head left null.
    LamModuleOps heap = LamEssOps;
    heap.staticFlag = 0;
    LamModuleEntry *first = nullptr;
    EXPECT_EQ(LamAddModule(&first, &heap, "ess", &s), -2);
    EXPECT_EQ(s, 0x0EBAD006u);
    EXPECT_EQ(first, nullptr);
}

TEST(ModuleTables, DisplayNamesExtensionsAndPolicies)
{
    char name[25];
    // The display lookup accepts hpxpz, with a letter after the key, whereas the extension lookup
    // below refuses kaldx. A key without a display name is copied unchanged and returns 1.
    EXPECT_EQ(LamArrayDisplayName("hpxpz", name), 0);
    EXPECT_STREQ(name, "HP xp");
    EXPECT_EQ(LamArrayDisplayName("generic", name), 0);
    EXPECT_STREQ(name, "Generic");
    EXPECT_EQ(LamArrayDisplayName("kald", name), 1);
    EXPECT_STREQ(name, "kald");
    struct Index {
        const char *key;
        int index;
        const char *extension;
    } indexes[] = {{"kald", 0, "Mp"}, {"zep", 1, "Mpc"},      {"bv", 2, "Mpaa"}, {"dorva", 3, "Mpap"},
                   {"all", 4, "Mpx"}, {"kaldx", -1, nullptr}, {"", -1, nullptr}};
    for (const Index &i : indexes) {
        // Both lookups must agree: an index of -1 goes with a null extension name.
        EXPECT_EQ(LamNameToExtensionIndex(i.key), i.index) << i.key;
        const char *e = LamExtensionName(i.key);
        EXPECT_STREQ(e ? e : "(null)", i.extension ? i.extension : "(null)") << i.key;
    }
    EXPECT_EQ(LamNameToExtensionIndex(nullptr), -1);
    struct Policy {
        int extension;
        const char *code;
        int allowed;
    } policies[] = {{1, "nr", 0}, {0, "so", 1}, {0, "ad", 0}, {0, "co", 0},  {2, "bf", 0},   {2, "rr", 1},
                    {3, "so", 0}, {3, "lb", 1}, {4, "rr", 0}, {-1, "rr", 0}, {1, nullptr, 0}};
    // The policy's first number is the index from the table above, so 0 stands for the extension
    // of kald. An unknown index or a null code is simply not allowed.
    for (const Policy &p : policies)
        EXPECT_EQ(LamPolicyAllowed(p.extension, p.code), p.allowed)
            << p.extension << " " << (p.code ? p.code : "");
}

} // namespace
