// Icons, bitmaps, brushes and recording device contexts, shared by the
// resource loader (which makes icons and bitmaps from a section's pictures),
// the menus (which hand owner-drawn items a context) and the tray.
#pragma once

#include "qvwin/wingdi.h"

#include <string>
#include <vector>

namespace qvwin::gdi
{

// A picture as the loader decoded it: 0xAARRGGBB rows from the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::string name;
    std::vector<DWORD> pixels;
};

HICON make_icon(Picture picture);
HBITMAP make_bitmap(Picture picture);
// The name of an icon of this process ("" for none).
std::string icon_name(HICON icon);

// A context that records; take_record() frees it and returns its lines.
HDC recording_dc();
std::vector<std::string> take_record(HDC dc);

} // namespace qvwin::gdi
