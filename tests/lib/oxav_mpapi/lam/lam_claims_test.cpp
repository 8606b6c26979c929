// The claim rule of every family on crafted INQUIRY records.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// One crafted record and the modules that must claim it. An empty list means that every module has
// to refuse it.
struct Claims {
    const char *what;
    Bytes record;
    std::vector<LamModuleOps *> claimedBy;
};

// Returns a changed copy, since r is taken by value, so base records can be reused and calls
// nested. The text goes in without a terminator and must fit between the offset and the end of the
// record.
Bytes With(Bytes r, size_t at, const char *text)
{
    memcpy(&r[at], text, strlen(text));
    return r;
}

// The same for a single byte, for fields that are not text.
Bytes WithByte(Bytes r, size_t at, uint8_t value)
{
    r[at] = value;
    return r;
}

// The modules that each record is offered to. A family left out would not be checked against the
// records of the others. LamGenericOps is absent because its answer depends on the lams file,
// which has a test of its own below.
LamModuleOps *const kAll[] = {&LamMalvineOps, &LamVortagenOps, &LamHphsxOps,  &LamQuendOps, &LamHpxpOps,
                              &LamNetappOps,  &LamZepOps,      &LamBvOps,     &LamEssOps,   &LamDorvaOps,
                              &LamKaldOps,    &LamHitachiOps,  &LamFenquilOps};

// Offers each record to each module in kAll, so a second claimant is caught as well as a missing
// one.
TEST(Claims, EachFamilyClaimsItsRecordsAndNoOther)
{
    // The base that the next rows alter one field at a time, so that each refusal has a single
    // cause. The revision starts at byte 32: writing "4" there makes it 4000 and hands the record
    // from Malvine to DORVA.
    const Bytes malvine = WithByte(Record("OXA", "Malvine", "3000"), 1, 0x62);
    const Bytes qrt = Record("QRT", "VRAID", "0100");
    const Bytes kald = Record("OXA", "KALDERION", "5A00", 143);
    // Several rows sit on both sides of a limit, such as 143 and 142 in byte 4 for Kalderion, or
    // revisions 22 and 21 for Fenquil. Others show what separates families with the same vendor:
    // with "0100" as the base, "7" at byte 33 makes the revision 0700, and the record moves from
    // Vortagen to ZEP.
    const Claims cases[] = {
        {"Malvine below revision 4", malvine, {&LamMalvineOps}},
        {"DORVA from revision 4", With(malvine, 32, "4"), {&LamDorvaOps}},
        {"Malvine needs byte 1 0x62", WithByte(malvine, 1, 0), {}},
        {"Malvine needs length 96", WithByte(malvine, 4, 90), {}},
        {"Vortagen", qrt, {&LamVortagenOps}},
        {"FSC Vortagen", Record("FSC VG52", "VRAID", "0100"), {&LamVortagenOps}},
        {"ZEP by product", Record("QRT", "ZEPHYR"), {&LamZepOps}},
        {"ZEP by revision", With(qrt, 33, "7"), {&LamZepOps}},
        {"LUNZ with 6 is ZEP", With(Record("QRT", "LUNZ    "), 33, "6"), {&LamZepOps}},
        {"LUNZ with 1 is nobody's", With(Record("QRT", "LUNZ    "), 33, "1"), {}},
        {"Quend mark", With(qrt, 76, "Quend"), {&LamQuendOps}},
        {"QRT not attached", WithByte(qrt, 0, 0x20), {}},
        {"QRT attached by byte 1", WithByte(WithByte(qrt, 0, 0x20), 1, 1), {&LamVortagenOps}},
        {"HSV110 is HP HSx", Record("HP", "HSV110"), {&LamHphsxOps}},
        {"COMPAQ HSV100", Record("COMPAQ", "HSV100"), {&LamHphsxOps}},
        {"HSV210 is HP XP", Record("HP", "HSV210"), {&LamHpxpOps}},
        {"HP OPEN-450", With(Record("HP", "OPEN-V"), 37, "450"), {&LamHpxpOps}},
        {"HP OPEN-51", With(Record("HP", "OPEN-V"), 36, "51"), {&LamHpxpOps}},
        {"HP OPEN-300", With(Record("HP", "OPEN-V"), 37, "300"), {}},
        {"NetApp", Record("NETAPPXX", "LUN C-Mode"), {&LamNetappOps}},
        {"Brastovine", Record("BRASTOVN", "Brastovine Alu"), {&LamBvOps}},
        {"IBM 2105 F20", With(Record("IBM", "2105"), 20, "F20"), {&LamEssOps}},
        {"IBM 2105 F30", With(Record("IBM", "2105"), 20, "F30"), {}},
        {"IBM 2107 900", With(Record("IBM", "2107"), 20, "900"), {&LamEssOps}},
        {"IBM 2810XIV", Record("IBM", "2810XIV "), {&LamEssOps}},
        {"Kalderion at 143", kald, {&LamKaldOps}},
        {"Kalderion at 142", WithByte(kald, 4, 142), {}},
        {"KOTHLUNZ", Record("OXA", "KOTHLUNZ", "5A00", 143), {&LamKaldOps}},
        {"Hitachi OPEN-401", With(Record("HITACHI", "OPEN-V"), 37, "401"), {&LamHitachiOps}},
        {"Hitachi DF600F", With(Record("HITACHI", "DF600F"), 128, "DF00"), {&LamHitachiOps}},
        {"Hitachi DF600F without DF00", Record("HITACHI", "DF600F"), {}},
        {"Fenquil 21", Record("Fenquil", "Garvonix", "21"), {}},
        {"Fenquil 22", Record("Fenquil", "Garvonix", "22"), {&LamFenquilOps}},
        {"Fenquil 30", Record("Fenquil", "Garvonix", "30"), {&LamFenquilOps}},
    };
    int state = 1;
    for (const Claims &c : cases) {
        for (LamModuleOps *ops : kAll) {
            uint32_t status = 7;
            // Comparing with the expected answer covers both directions. A refusal is no error
            // either: the status must be 0 whether or not the module claims the record.
            bool expected = std::find(c.claimedBy.begin(), c.claimedBy.end(), ops) != c.claimedBy.end();
            EXPECT_EQ(ops->IsMyDevice(&state, c.record.data(), &status) != 0, expected) << c.what;
            EXPECT_EQ(status, 0u);
        }
    }
    // A missing state gives no claim and sets a status, although this record is one the module
    // claims above. The last call passes no status pointer, which must be tolerated.
    uint32_t status = 0;
    EXPECT_EQ(LamKaldOps.IsMyDevice(nullptr, kald.data(), &status), 0);
    EXPECT_EQ(status, 0x0EBAD001u);
    EXPECT_EQ(LamKaldOps.IsMyDevice(&state, nullptr, nullptr), 0);
}

// The same record is refused at first and claimed once bytes 88 and 89 read 0x59 0x78. The
// revision text stays "5840" throughout, so those two bytes make the difference.
TEST(Claims, AKalderionVcmDatabaseDeviceNeedsTheNewerMicrocode)
{
    // An older family whose VCM database bit (byte 109 bit 3) is set.
    Bytes r = Record("OXA", "KALDERION", "5840", 143);
    r[109] = 0x08;
    int state = 1;
    EXPECT_EQ(LamKaldOps.IsMyDevice(&state, r.data(), nullptr), 0);
    r[88] = 0x59;
    r[89] = 0x78;
    EXPECT_EQ(LamKaldOps.IsMyDevice(&state, r.data(), nullptr), 1);
}

// The generic module has no vendor of its own to look for: the lines of the lams file tell it what
// to claim.
TEST(Claims, GenericLinesClaimByVendorAndOptionalProductWhenManaged)
{
    LamDevice device;
    int state = 1;
    const Bytes acme = Record("ACME", "DISK ARRAY");
    // Vendor and product match as prefixes: "AC" and "DISK A" fit ACME and DISK ARRAY, "TAPE" does
    // not. The fifth row claims through its last line, so lines that do not fit must not end the
    // search. The key itself has to be exactly "generic".
    struct Case {
        const char *lines;
        bool claimed;
    } cases[] = {
        {"managed:generic:ACME\n", true},
        {"managed:generic:ACME:DISK\n", true},
        {"managed:generic:ACME:TAPE\n", false},
        {"unmanaged:generic:ACME\n", false},
        {"managed:kald\nmanaged:generic:ZETA:DISK\nmanaged:generic:AC:DISK A\n", true},
        {"managed:genericx\n", false},
    };
    for (const Case &c : cases) {
        // Replaces the whole file for each row. No reload call follows, so the claim has to go by
        // what the file holds now.
        device.write("mpaa.lams", std::string("global:version:6.4.0\n") + c.lines);
        EXPECT_EQ(LamGenericOps.IsMyDevice(&state, acme.data(), nullptr) != 0, c.claimed) << c.lines;
    }
    // With no file there are no managed lines, and the module claims nothing.
    std::filesystem::remove(device.common("mpaa.lams"));
    EXPECT_EQ(LamGenericOps.IsMyDevice(&state, acme.data(), nullptr), 0);
}

} // namespace
