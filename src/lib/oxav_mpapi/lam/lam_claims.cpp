// The claim rule of every family: which INQUIRY records a module takes.
// "Length" is byte 4 plus 5; vendors are compared over 8 bytes, products
// over the length of the text given.
#include "lam_internal.h"

#include "kald_id.h"

// Decides from an INQUIRY record alone which array family a device belongs to; no command is sent.
// The tests combine the device type, vendor and product texts, revision characters and, for some
// families, bytes further into the record. Families that share a vendor are kept apart by opposite
// conditions, so a changed rule has to be checked against its neighbours. The generic test
// differs: it takes its vendors and products from the lines of a configuration file.
static int IsQrtFamily(const uint8_t *r)
{
    return LamLength(r) >= 96 && LamAttached(r);
}

static int HasQuendMark(const uint8_t *r)
{
    return memcmp(r + 76, "Quend", 5) == 0;
}

// Compares a text digit, not a number: revision "0533" counts as newer, "0429" does not.
static int Byte33Newer(const uint8_t *r)
{
    return r[33] >= '5' && r[33] <= '9';
}

int LamIsVortagen(const uint8_t *r)
{
    return IsQrtFamily(r) && (LamVendorIs(r, "QRT     ") || LamVendorIs(r, "FSC VG52")) && !HasQuendMark(r) &&
           memcmp(r + 16, "LUNZ    ", 8) != 0 && !LamProductBegins(r, "ZEP") && !Byte33Newer(r);
}

// Takes what LamIsVortagen refuses through the product or byte 33 test, so the two never claim the
// same record.
int LamIsZep(const uint8_t *r)
{
    return IsQrtFamily(r) && LamVendorIs(r, "QRT     ") && !HasQuendMark(r) &&
           (LamProductBegins(r, "ZEP") || Byte33Newer(r));
}

int LamIsQuend(const uint8_t *r)
{
    return IsQrtFamily(r) && LamVendorIs(r, "QRT     ") && LamProductBegins(r, "VRAID") && HasQuendMark(r);
}

static int IsOxaMalvine(const uint8_t *r)
{
    return r[0] == 0 && LamVendorIs(r, "OXA     ") && LamProductBegins(r, "Malvine") && LamLength(r) >= 96;
}

// Byte 32 splits the Malvine products with LamIsDorva: below '4' here, '4' and up there. A lower
// one whose byte 1 is not 0x62 is claimed by neither.
int LamIsMalvine(const uint8_t *r)
{
    return IsOxaMalvine(r) && r[1] == 0x62 && r[32] < '4';
}

int LamIsDorva(const uint8_t *r)
{
    return IsOxaMalvine(r) && r[32] >= '4';
}

static int BothZero(const uint8_t *r)
{
    return r[0] == 0 && r[1] == 0;
}

int LamIsHphsx(const uint8_t *r)
{
    return BothZero(r) &&
           (LamVendorIs(r, "DEC     ") || LamVendorIs(r, "COMPAQ  ") || LamVendorIs(r, "HP      ") ||
            LamVendorIs(r, "HPQ     ")) &&
           (LamProductBegins(r, "HSV110") || LamProductBegins(r, "HSV100"));
}

// Returns 1 or 2 for the two groups of model texts and 0 for no match. The groups start at
// different offsets, 37 and 36.
int LamOpenModel(const uint8_t *r)
{
    if (!LamProductBegins(r, "OPEN-"))
        return 0;
    const uint8_t *m = r + 37;
    if (memcmp(m, "400", 3) == 0 || memcmp(m, "401", 3) == 0 || memcmp(m, "450", 3) == 0 ||
        memcmp(m, "451", 3) == 0)
        return 1;
    // The conditional applies to the whole "or", so either text gives 2.
    return memcmp(r + 36, "50", 2) == 0 || memcmp(r + 36, "51", 2) == 0 ? 2 : 0;
}

int LamIsHpxp(const uint8_t *r)
{
    return BothZero(r) && LamVendorIs(r, "HP      ") &&
           (LamOpenModel(r) || LamProductBegins(r, "HSV210") || LamProductBegins(r, "HSV450") ||
            LamProductBegins(r, "HSV360"));
}

int LamIsNetapp(const uint8_t *r)
{
    return BothZero(r) && memcmp(r + 8, "NETAPP", 6) == 0 && LamProductBegins(r, "LUN");
}

// BvGetInquiryData also uses this test, to decide whether the standard record must be read again.
int LamIsBv(const uint8_t *r)
{
    return r[0] == 0 && LamVendorIs(r, "BRASTOVN") &&
           (LamProductBegins(r, "Brastovine Vol") || LamProductBegins(r, "Brastovine Alu"));
}

int LamIsEss(const uint8_t *r)
{
    if (!BothZero(r) || !LamVendorIs(r, "IBM     "))
        return 0;
    // The three model characters directly follow the four-digit product number, as in "2105F20".
    const uint8_t *m = r + 20;
    return (LamProductBegins(r, "2105") &&
            (memcmp(m, "F10", 3) == 0 || memcmp(m, "F20", 3) == 0 || memcmp(m, "800", 3) == 0)) ||
           LamProductBegins(r, "2810XIV ") || (LamProductBegins(r, "2107") && memcmp(m, "900", 3) == 0);
}

int LamIsKalderion(const uint8_t *r)
{
    // Byte 4 excludes the first 5 bytes, so 143 means a record of at least 148 bytes.
    if (r[4] < 143 || !LamVendorIs(r, "OXA     ") ||
        !(LamProductBegins(r, "KALDERION") || LamProductBegins(r, "KOTHLUNZ")))
        return 0;
    return !ZarvoIsKaldVcmDbDevice(r) || LamBe16(r + 88) >= 0x5978;
}

// The DF600F case reads bytes 128 to 131, so the record must extend that far.
int LamIsHitachi(const uint8_t *r)
{
    return r[0] == 0 && LamVendorIs(r, "HITACHI ") &&
           (LamOpenModel(r) || (LamProductBegins(r, "DF600F") && memcmp(r + 128, "DF00", 4) == 0));
}

// The revision must be above "21": "22" and "30" pass, "21" does not.
int LamIsFenquil(const uint8_t *r)
{
    return BothZero(r) && LamVendorIs(r, "Fenquil ") && memcmp(r + 16, "Garvonix", 8) == 0 &&
           (r[32] > '2' || (r[32] == '2' && r[33] > '1'));
}

// Reads the file on every call; the first matching line wins. Names match as prefixes:
// "managed:generic:ABC:DISK" takes vendors that begin with "ABC" and products that begin with
// "DISK".
int LamIsGeneric(const uint8_t *r)
{
    OxavStringList lines;
    memset(&lines, 0, sizeof lines);
    if (LamReadLamsFile(&lines) != 0) {
        OxavFreeStringList(&lines);
        return 0;
    }
    int claimed = 0;
    for (uint32_t i = 0; !claimed && i < lines.count; i++) {
        const char *line = lines.strings[i];
        if (strncmp(line, "managed", 7) != 0)
            continue;
        const char *rest = strchr(line, ':');
        if (!rest || strncmp(rest + 1, "generic", 7) != 0)
            continue;
        // generic:VENDOR[:PRODUCT]
        const char *vendor = strchr(rest + 1, ':');
        if (!vendor)
            continue;
        vendor++;
        const char *product = strchr(vendor, ':');
        // Without a product the vendor runs to the line end, and the newline must not be compared.
        size_t vendorLength = product ? (size_t)(product - vendor) : strcspn(vendor, "\n");
        if (vendorLength > 8 || memcmp(r + 8, vendor, vendorLength) != 0)
            continue;
        if (product) {
            product++;
            size_t productLength = strcspn(product, "\n");
            if (productLength > 16 || memcmp(r + 16, product, productLength) != 0)
                continue;
        }
        claimed = 1;
    }
    OxavFreeStringList(&lines);
    return claimed;
}
