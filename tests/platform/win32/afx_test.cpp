// The application framework: a dialog's message map reaching its handlers
// and the framework's own OK and Cancel, and the edits read as numbers.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/afxwin.h"

#include <future>
#include <unistd.h>

namespace afx_test
{
namespace
{

// Drives a modal dialog from outside its own thread and compares what its button handler read with
// what was typed. The dialog's loop runs in an async task while the test thread connects a client
// to its own process, types into the edit and clicks. The handler leaves its results in the public
// fields, which the test reads after each click.
class TestDialog : public CDialog
{
public:
    TestDialog() : CDialog(uifixture::kModal) {}
    int checks = 0;
    // No case expects 99, so a handler that never stored a number shows up.
    UINT read = 99;
    BOOL translated = TRUE;

protected:
    void OnCheck()
    {
        ++checks;
        read = GetDlgItemInt(uifixture::kEdit, &translated);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestDialog, CDialog)
ON_BN_CLICKED(uifixture::kCheck, OnCheck)
END_MESSAGE_MAP()

TEST(Afx, TheMessageMapReachesTheHandlers)
{
    uifixture::machine();
    CWinApp app("AfxTest");
    EXPECT_EQ(AfxGetApp(), &app);
    struct Case {
        const char *text;
        UINT value;
        BOOL translated;
    };
    // 4294967296 is 2^32, one more than a 32-bit UINT holds, and must be refused instead of
    // wrapping. "12x" is refused whole instead of being read as 12.
    const Case cases[] = {{"9083", 9083, TRUE}, {"", 0, FALSE}, {"12x", 0, FALSE}, {"4294967296", 0, FALSE}};
    TestDialog dialog;
    auto result = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    // The dialog is created on the other thread, so it may not exist yet when the client connects.
    ASSERT_TRUE(client->wait_for([](const qvui::Snapshot &s) { return s.named("Modal Dialog"); }));
    int clicks = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(client->type("Modal Dialog", uifixture::kEdit, c.text), "");
        ASSERT_EQ(client->click("Modal Dialog", uifixture::kCheck), "");
        ++clicks;
        EXPECT_EQ(dialog.checks, clicks);
        EXPECT_EQ(dialog.read, c.value) << c.text;
        EXPECT_EQ(dialog.translated, c.translated) << c.text;
    }
    // Esc is the framework's Cancel.
    ASSERT_EQ(client->request({"key", "Modal Dialog", "escape"}), "");
    EXPECT_EQ(result.get(), IDCANCEL);
}

} // namespace
} // namespace afx_test
