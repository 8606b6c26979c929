// A browser on the machine's desktop page, driven by chromedriver: a
// session of headless Chromium with the machine tools' flags, and the
// WebDriver calls a person's keys and clicks need.
#pragma once

#include "qv/headless_browser.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvui
{

// Starts a chromedriver process, opens one headless browser session in it and drives the page
// through WebDriver calls over HTTP. The constructor waits for the session and the destructor ends
// session, process and profile folder, so callers check ready() before anything else. Requests run
// through call(), and in_session() adds the session's path to it. element() and
// element_with_text() give the identifiers that click(), keys() and right_click() take.
class Browser
{
public:
    Browser()
    {
        // Spreads test processes over ports 9515 to 10514 so that those running side by side
        // seldom meet: pid 12345 gives 9515 + 345 = 9860.
        port_ = 9515 + getpid() % 1000;
        driver_ = fork();
        if (driver_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string port = "--port=" + std::to_string(port_);
            // Returns only if the program could not be started. _exit then ends the child without
            // running the exit handlers and buffer flushes it inherited from the test.
            execlp("chromedriver", "chromedriver", port.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char profile[] = "/tmp/qv-browser-XXXXXX";
        profile_ = mkdtemp(profile);
        nlohmann::json args = qv::headless_browser_flags(profile_);
        nlohmann::json caps = {
            {"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", {{"args", args}}}}}}}};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The driver needs a moment before it listens. Until then call() gives an empty object and
        // the loop tries again every 100 ms; after 20 seconds session_ stays empty.
        while (session_.empty() && std::chrono::steady_clock::now() < deadline) {
            nlohmann::json r = call("POST", "/session", caps);
            if (r.contains("value") && r["value"].contains("sessionId"))
                session_ = r["value"]["sessionId"];
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Browser()
    {
        // The order matters: the session is ended while the driver can still take the call, the
        // driver is then stopped and reaped, and the profile is removed once the driver has
        // exited.
        if (!session_.empty())
            call("DELETE", "/session/" + session_, nullptr);
        kill(driver_, SIGTERM);
        waitpid(driver_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
    }
    bool ready() const { return !session_.empty(); }
    nlohmann::json call(const std::string &method, const std::string &path, const nlohmann::json &body)
    {
        // A client per call, so no connection state carries over. Without a response the result is
        // an empty object; a body that is not JSON gives a discarded value and no exception.
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        // GET and DELETE leave `body` unused, and any other method is sent as a POST.
        httplib::Result r = method == "GET"      ? c.Get(path.c_str())
                            : method == "DELETE" ? c.Delete(path.c_str())
                                                 : c.Post(path.c_str(), body.dump(), "application/json");
        if (!r)
            return nlohmann::json::object();
        return nlohmann::json::parse(r->body, nullptr, false);
    }
    nlohmann::json in_session(const std::string &method, const std::string &path,
                              const nlohmann::json &body = {})
    {
        // WebDriver expects a JSON object with every POST, so a body left out, which is null here,
        // goes as {}.
        return call(method, "/session/" + session_ + path, body.is_null() ? nlohmann::json::object() : body);
    }
    // The element a CSS selector finds, waiting for the page to draw it.
    std::string element(const std::string &css)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            nlohmann::json r = in_session("POST", "/element", {{"using", "css selector"}, {"value", css}});
            // A found element is an object whose value is the element's identifier, under a key
            // fixed by the standard; taking the first value avoids spelling that key. A failure is
            // an object too, told apart by its "error" member.
            if (r["value"].is_object() && !r["value"].contains("error"))
                return r["value"].begin().value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Nothing matched within ten seconds.
        return "";
    }
    // Keys typed over the field's whole text (Ctrl+A first), as a person does.
    void keys(const std::string &element, const std::string &text)
    {
        // WebDriver's Control key, the letter a, then the code that releases held keys; without
        // the release the text would be typed with Control down. The literals are split because a
        // hex escape would take the following "a" as one more digit.
        in_session("POST", "/element/" + element + "/value",
                   {{"text", std::string("\xEE\x80\x89"
                                         "a"
                                         "\xEE\x80\x80") +
                                 text}});
    }
    void click(const std::string &element) { in_session("POST", "/element/" + element + "/click"); }
    std::string page_text()
    {
        return in_session(
            "POST", "/execute/sync",
            {{"script", "return document.body.innerText;"}, {"args", nlohmann::json::array()}})["value"];
    }

    // The right mouse button pressed and let go over the element's middle.
    void right_click(const std::string &element)
    {
        nlohmann::json rect = in_session("GET", "/element/" + element + "/rect")["value"];
        // Without a rectangle nothing is clicked and last_ keeps its earlier value.
        if (!rect.is_object() || !rect.contains("x"))
            return;
        // Half the width is added to the left edge and the fraction cut off: x 10 and width 25
        // give 22.
        int x = static_cast<int>(rect["x"].get<double>() + rect["width"].get<double>() / 2);
        int y = static_cast<int>(rect["y"].get<double>() + rect["height"].get<double>() / 2);
        nlohmann::json move = {{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x}, {"y", y}};
        nlohmann::json down = {{"type", "pointerDown"}, {"button", 2}};
        nlohmann::json up = {{"type", "pointerUp"}, {"button", 2}};
        // One pointer device with three actions in a single request, carried out in this order, so
        // the press falls where the move ended.
        nlohmann::json mouse = {{"type", "pointer"},
                                {"id", "mouse"},
                                {"parameters", {{"pointerType", "mouse"}}},
                                {"actions", nlohmann::json::array({move, down, up})}};
        last_ = in_session("POST", "/actions", {{"actions", nlohmann::json::array({mouse})}}).dump();
    }
    // The element whose text is `text` among those `css` finds, or "".
    std::string element_with_text(const std::string &css, const std::string &text)
    {
        // Looks once without waiting, unlike element(), and needs the text to match exactly,
        // spaces included. `|| null` makes a miss come back as null, which the check below turns
        // into "".
        nlohmann::json r = in_session(
            "POST", "/execute/sync",
            {{"script", "return [...document.querySelectorAll(arguments[0])].find(e => e.textContent === "
                        "arguments[1]) || null;"},
             {"args", nlohmann::json::array({css, text})}});
        return r["value"].is_object() && !r["value"].empty() ? std::string(r["value"].begin().value()) : "";
    }

    // The last action's answer, for a failure's message.
    std::string last_;

private:
    int port_ = 0;
    pid_t driver_ = 0;
    std::string profile_, session_;
};

} // namespace qvui
