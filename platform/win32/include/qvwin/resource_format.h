// The layout of an image's resource section ".qvrsrc", which qvrc writes
// and the loader reads. Little-endian throughout:
//
//   header   "QVRS", u32 version (1), u32 entry count
//   entries  u16 type, u16 id, u16 language, u16 0, u32 offset, u32 size
//            (offset from the header's start; sorted by type, id, language)
//   data     each entry's bytes
//
// Data by type: RT_STRING one string's UTF-8 text; RT_GROUP_ICON and
// RT_BITMAP the .ico and .bmp files as written; RT_DIALOG the dialog below;
// RT_VERSION u16 count, then key and value strings. A string in a dialog or
// version entry is u16 length and its UTF-8 bytes.
//
// Dialog: i16 x, y, cx, cy; u32 style; u16 font size; caption; font name;
// u16 control count; each control: i32 id; class; text; u32 style; i16 x,
// y, cx, cy.
#pragma once

#include <stdint.h>

#define QV_RESOURCE_SECTION ".qvrsrc"
#define QV_RESOURCE_MAGIC "QVRS"
#define QV_RESOURCE_VERSION 1u

#define RT_BITMAP_ID 2
#define RT_DIALOG_ID 5
#define RT_STRING_ID 6
#define RT_GROUP_ICON_ID 14
#define RT_VERSION_ID 16

struct QvResourceEntry {
    uint16_t type;
    uint16_t id;
    uint16_t language;
    uint16_t reserved;
    uint32_t offset;
    uint32_t size;
};
