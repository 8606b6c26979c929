// The desktop of a machine whose one GUI process is this test (a dialog and
// a notification icon): its page and data refused without the token or the
// Host 127.0.0.1, its listing of what the process shows, a click from the
// page reaching the dialog, the area made anew, a request for a process that
// is not there refused; and a picture of the page by headless Chromium.
#include "../../win32/ui_fixture.h"

#include "qvwin/shellapi.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace simdesk_test
{
namespace
{

struct Simctl {
    int status;
    std::string out;
};

Simctl simctl(const std::vector<std::string> &args)
{
    std::string command = SIMCTL_PATH;
    for (const std::string &a : args)
        command += " '" + a + "'";
    Simctl r{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (p && fgets(buffer, sizeof buffer, p))
        r.out += buffer;
    int status = p ? pclose(p) : -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Desktop : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        machine_ = uifixture::machine();
        Simctl started = simctl({"desktop", "start", machine_});
        ASSERT_EQ(started.status, 0) << started.out;
        std::ifstream token(machine_ + "/run/desktop.token");
        std::getline(token, token_);
        std::string url;
        std::ifstream(machine_ + "/run/desktop.url") >> url;
        port_ = atoi(url.c_str() + url.find(':', 7) + 1);
    }
    static void TearDownTestSuite() { simctl({"desktop", "stop", machine_}); }

    static httplib::Result get(const std::string &path, const std::string &host = "")
    {
        httplib::Client c("127.0.0.1", port_);
        httplib::Headers headers;
        if (!host.empty())
            headers.emplace("Host", host);
        return c.Get(path.c_str(), headers);
    }
    static inline std::string machine_, token_;
    static inline int port_ = 0;
};

TEST_F(Desktop, ThePageNeedsItsTokenAndItsHost)
{
    EXPECT_EQ(std::filesystem::status(machine_ + "/run/desktop.token").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::string path, host;
        int status;
    };
    const Case cases[] = {
        {"/?token=" + token_, "", 200},
        {"/", "", 403},
        {"/?token=wrong", "", 403},
        {"/list?token=" + token_, "localhost:" + std::to_string(port_), 403},
        {"/list?token=" + token_, "", 200},
    };
    for (const Case &c : cases) {
        auto r = get(c.path, c.host);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.host;
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
    EXPECT_NE(get("/?token=" + token_)->body.find("<title>desktop</title>"), std::string::npos);
}

TEST_F(Desktop, ItShowsTheProcessAndTakesItsClicks)
{
    uifixture::DialogThread t;
    NOTIFYICONDATAA icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = t.dialog();
    icon.uID = 1;
    icon.uFlags = NIF_TIP;
    snprintf(icon.szTip, sizeof icon.szTip, "Quorvanel (optimal)");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &icon));
    std::string pid = std::to_string(getpid());

    Simctl listed = simctl({"desktop", "list", machine_});
    ASSERT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("process\t" + pid + "\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\tTest Dialog\t"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\tQuorvanel (optimal)\t"), std::string::npos) << listed.out;

    // A click from the page turns the dialog's check box.
    httplib::Client c("127.0.0.1", port_);
    std::string dialog = uifixture::handle_text(t.dialog());
    auto r = c.Post(("/act?token=" + token_).c_str(),
                    pid + "\tclick\t" + dialog + "\t" + std::to_string(uifixture::kCheck), "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(IsDlgButtonChecked(t.dialog(), uifixture::kCheck), static_cast<UINT>(BST_CHECKED));
    r = c.Post(("/act?token=" + token_).c_str(), "1\tclick\t" + dialog + "\t13", "text/plain");
    EXPECT_EQ(r->body, "error\tno such process");

    // The area made anew: the icon is gone until its program adds it again.
    EXPECT_EQ(simctl({"desktop", "restart", machine_}).status, 0);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &icon));
}

TEST_F(Desktop, BrowserShotOfThePage)
{
    uifixture::DialogThread t;
    std::string png = machine_ + "/desktop.png";
    Simctl shot = simctl({"desktop", "shot", png, machine_});
    ASSERT_EQ(shot.status, 0) << shot.out;
    std::ifstream in(png, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

} // namespace
} // namespace simdesk_test
