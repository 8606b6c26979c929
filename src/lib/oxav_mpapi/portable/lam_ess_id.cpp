// The IBM models and their LUN designators.
#include "lam_ess_id.h"

#include <cstring>

// Recognises a model from the product bytes of INQUIRY data, without checking the vendor, then
// compares a designator's header with what that model uses. The enum value returned here is the
// index into the table of expected headers, so both must keep the same order.
EssModel EssKULam_model(const uint8_t *inquiry)
{
    if (inquiry == nullptr)
        return ESS_MODEL_NONE;
    const char *product = reinterpret_cast<const char *>(inquiry + 16);
    const char *model = reinterpret_cast<const char *>(inquiry + 20);
    if (memcmp(product, "2105", 4) == 0 &&
        (memcmp(model, "F10", 3) == 0 || memcmp(model, "F20", 3) == 0 || memcmp(model, "800", 3) == 0))
        return ESS_MODEL_2105;
    if (memcmp(product, "2107", 4) == 0 && memcmp(model, "900", 3) == 0)
        return ESS_MODEL_2107;
    if (memcmp(product, "2810XIV ", 8) == 0)
        return ESS_MODEL_2810;
    return ESS_MODEL_NONE;
}

int32_t EssKULam_isLunIdDescriptor(const uint8_t *inquiry, const uint8_t *designator)
{
    struct Row {
        uint8_t codeSet, type, length;
    };
    // Row 0 only fills the place of ESS_MODEL_NONE, which returns before the lookup.
    static const Row rows[] = {{0, 0, 0}, {2, 1, 32}, {1, 3, 16}, {1, 2, 8}};
    EssModel model = EssKULam_model(inquiry);
    if (model == ESS_MODEL_NONE || designator == nullptr)
        return 0;
    const Row &row = rows[model];
    // The masks drop the protocol identifier, association and PIV bits, so those do not affect the
    // match.
    return (designator[0] & 0x0F) == row.codeSet && (designator[1] & 0x0F) == row.type &&
           designator[3] == row.length;
}
