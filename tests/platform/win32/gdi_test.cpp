// Drawing recorded as a window is painted: icons, fills and frames as lines
// of the window's picture in the driver's listing; handles that are not
// objects of the process refused.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/afxwin.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/shellapi.h"
#include "qvwin/winerror.h"

#include <unistd.h>

namespace gdi_test
{
namespace
{

TEST(Gdi, APaintingIsRecordedAsTheWindowsPicture)
{
    uifixture::DialogThread t;
    SHSTOCKICONINFO shield{};
    // The shell call expects the structure's size to be filled in beforehand.
    shield.cbSize = sizeof shield;
    ASSERT_EQ(SHGetStockIconInfo(SIID_SHIELD, SHGSI_ICON | SHGSI_SMALLICON, &shield), 0);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(t.dialog(), &paint);
    ASSERT_NE(dc, nullptr);
    RECT r{1, 2, 30, 40};
    // The left edge lies outside the window, and the listing keeps -15 as given instead of
    // clipping it.
    EXPECT_TRUE(DrawIconEx(dc, -15, 3, shield.hIcon, 16, 16, 0, nullptr, DI_NORMAL));
    // DrawIcon takes no size; the 16 by 16 in the listing is that of the small icon.
    EXPECT_TRUE(DrawIcon(dc, 5, 6, shield.hIcon));
    EXPECT_EQ(FillRect(dc, &r, red), 1);
    EXPECT_EQ(FrameRect(dc, &r, reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 1);
    // A live brush passed as an icon is refused, so the kind of a handle counts and not just its
    // existence.
    EXPECT_FALSE(DrawIcon(dc, 0, 0, reinterpret_cast<HICON>(red)));
    EXPECT_TRUE(EndPaint(t.dialog(), &paint));
    // The context is gone with its record.
    EXPECT_EQ(FillRect(dc, &r, red), 0);

    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    std::string data;
    // An empty return means no error; the listing itself arrives in data.
    ASSERT_EQ(client->request({"list"}, &data), "");
    std::string h = "draw\t" + uifixture::handle_text(t.dialog()) + "\t";
    // The four lines must follow each other in drawing order. Colours are written red first, so
    // RGB(255, 0, 0) reads 0xFF0000, and 77 is the value of SIID_SHIELD.
    EXPECT_NE(data.find(h + "icon -15 3 16 16 stock#77\n" + h + "icon 5 6 16 16 stock#77\n" + h +
                        "fill 1 2 30 40 0xFF0000\n" + h + "frame 1 2 30 40 0x000000\n"),
              std::string::npos)
        << data;

    EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(red)));
    EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(red)));
    // Deleting a stock object reports success but leaves it available.
    EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));
    EXPECT_NE(GetStockObject(WHITE_BRUSH), nullptr);
    EXPECT_TRUE(DestroyIcon(shield.hIcon));
    EXPECT_FALSE(DestroyIcon(shield.hIcon));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));
    QvIconInfo info{};
    EXPECT_FALSE(QvGetIconInfo(reinterpret_cast<HICON>(0x1234), &info));
}

} // namespace
} // namespace gdi_test
