// The IBM module's test of a volume's LUN designator, as both the multipath
// driver and the user-mode array identification make it.
#pragma once

#include <cstdint>

// The model of a standard INQUIRY record: its row of the model table.
typedef enum EssModel {
    ESS_MODEL_NONE = 0,
    ESS_MODEL_2105 = 1, // product "2105", bytes 20-22 "F10", "F20" or "800"
    ESS_MODEL_2107 = 2, // product "2107", bytes 20-22 "900"
    ESS_MODEL_2810 = 3, // product "2810XIV "
} EssModel;

EssModel EssKULam_model(const uint8_t *inquiry);
// 1 when the designator (header and data) carries the model's code set,
// designator type and length: 2105 ASCII, T10 vendor id, 32; 2107 binary,
// NAA, 16; 2810XIV binary, EUI-64, 8. 0 otherwise (and for other models).
int32_t EssKULam_isLunIdDescriptor(const uint8_t *inquiry, const uint8_t *designator);
