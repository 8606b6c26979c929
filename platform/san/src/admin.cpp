// simctl's control calls to a running simsan: one admin connection per call.
#include "qv/san/admin.h"
#include "qv/san/fabric.h"
#include "qv/san/protocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace qv::san
{
namespace
{

// Bounds each wait for an answer to begin, not a whole call: admin_call() waits once after the
// hello and once after the request, so two slow answers can take close to 20 seconds together.
constexpr int kAnswerTimeoutMs = 10000;

// True also when the peer has hung up, since poll() counts that as an event; the read that follows
// then fails and reports it. A signal restarts the full wait, while a time-out (0) or another poll
// error gives false.
bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = poll(&p, 1, kAnswerTimeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// One request and its answer. False with *error set when simsan cannot be
// reached or answers with a failure (its text).
bool admin_call(std::string_view fabricDir, const nlohmann::json &request, std::string *reply,
                std::string *error)
{
    std::string path = std::string(fabricDir) + "/" + kSocketFile;
    int fd = wire::connect_unix(path);
    if (fd < 0) {
        if (error)
            *error =
                "simsan is not running for " + std::string(fabricDir) + " (" + std::strerror(errno) + ")";
        return false;
    }
    // For exits while the socket is open. Once it has been closed below, failures return directly,
    // so the descriptor is closed exactly once.
    auto fail = [&](const std::string &why) {
        close(fd);
        if (error)
            *error = why;
        return false;
    };
    wire::HelloRequest hello{wire::kVersion, wire::kHelloAdmin};
    wire::FrameHeader header{};
    wire::StatusReply status{};
    // The hello has to be answered before a request goes out. The tests run left to right, and the
    // length test must precede the subtraction below, which would wrap around for a frame shorter
    // than a StatusReply.
    if (!wire::send_frame(fd, wire::kHello, 0, &hello, sizeof hello) || !wait_readable(fd) ||
        !wire::read_header(fd, header) || header.length < sizeof status ||
        !wire::read_exact(fd, &status, sizeof status))
        return fail("simsan did not answer");
    std::string text(header.length - sizeof status, '\0');
    // The text is read even when the hello succeeded, so that the next header starts at the right
    // byte.
    if (!wire::read_exact(fd, text.data(), text.size()) || status.status != 0)
        return fail(text.empty() ? "simsan refused the connection" : text);
    std::string body = request.dump();
    if (!wire::send_frame(fd, wire::kAdmin, 1, body.data(), body.size()) || !wait_readable(fd) ||
        !wire::read_header(fd, header) || header.type != (wire::kAdmin | wire::kReplyBit) ||
        header.length < sizeof status || !wire::read_exact(fd, &status, sizeof status))
        return fail("simsan did not answer");
    text.assign(header.length - sizeof status, '\0');
    if (!wire::read_exact(fd, text.data(), text.size()))
        return fail("simsan broke off");
    close(fd);
    if (status.status != 0) {
        if (error)
            *error = text;
        return false;
    }
    // The answer's text goes to *reply only on success; a refusal puts it in *error and leaves
    // *reply alone.
    if (reply)
        *reply = text;
    return true;
}

// Any object given travels under "fault", whatever the operation: "{}" with fault-clear sends
// {"op":"fault-clear","fault":{}}, while empty json leaves the key out.
bool with_op(std::string_view fabricDir, const char *op, std::string_view json, std::string *reply,
             std::string *error)
{
    nlohmann::json request = {{"op", op}};
    if (!json.empty()) {
        // With exceptions off, malformed text yields a discarded value, tested next, so nothing is
        // sent for it.
        auto body = nlohmann::json::parse(json, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            if (error)
                *error = "not a JSON object: " + std::string(json);
            return false;
        }
        request["fault"] = body;
    }
    return admin_call(fabricDir, request, reply, error);
}

} // namespace

bool set_fault(std::string_view fabricDir, std::string_view faultJson, std::string *reply, std::string *error)
{
    return with_op(fabricDir, "fault-set", faultJson, reply, error);
}

bool clear_fault(std::string_view fabricDir, std::string_view selectorJson, std::string *reply,
                 std::string *error)
{
    return with_op(fabricDir, "fault-clear", selectorJson, reply, error);
}

bool list_faults(std::string_view fabricDir, std::string *json, std::string *error)
{
    return with_op(fabricDir, "fault-list", {}, json, error);
}

bool recent_cdbs(std::string_view fabricDir, std::string_view array, uint32_t lun,
                 std::vector<std::vector<uint8_t>> *cdbs, std::string *error)
{
    // The LUN selector goes under "lun" rather than "fault", hence the direct admin_call().
    nlohmann::json request = {{"op", "recent-cdbs"}, {"lun", {{"array", array}, {"lun", lun}}}};
    std::string reply;
    if (!admin_call(fabricDir, request, &reply, error))
        return false;
    auto doc = nlohmann::json::parse(reply, nullptr, false);
    // A reply that does not parse is no object either, so this one test covers both.
    if (!doc.is_object() || !doc.contains("cdbs") || !doc["cdbs"].is_array()) {
        if (error)
            *error = "simsan answered " + reply;
        return false;
    }
    if (cdbs) {
        // Cleared only once the answer has proved usable; earlier failures keep the caller's old
        // contents.
        cdbs->clear();
        for (const auto &hex : doc["cdbs"]) {
            // An entry that is not a string becomes an empty CDB, so the positions of the others
            // hold.
            std::string text = hex.is_string() ? hex.get<std::string>() : "";
            // Expects lower-case hex digits: "2a" gives 2 and 10, joined as 2 << 4 | 10 = 0x2a.
            auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
            std::vector<uint8_t> cdb;
            // Comparing i + 1 leaves out an odd last digit and copes with empty text, where size()
            // - 1 would wrap.
            for (size_t i = 0; i + 1 < text.size(); i += 2)
                cdb.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
            cdbs->push_back(std::move(cdb));
        }
    }
    return true;
}

bool command_counts(std::string_view fabricDir, std::string *json, std::string *error)
{
    return with_op(fabricDir, "command-counts", {}, json, error);
}

bool reload_fabric(std::string_view fabricDir, std::string *reply, std::string *error)
{
    return with_op(fabricDir, "reload", {}, reply, error);
}

// Used by daemon.cpp: asks simsan to stop; true when it acknowledged.
bool request_stop(std::string_view fabricDir, std::string *error)
{
    return with_op(fabricDir, "stop", {}, nullptr, error);
}

// Used by daemon.cpp: simsan's pid as it reports it, 0 when none answers.
pid_t query_pid(std::string_view fabricDir)
{
    std::string reply;
    // The reason for a failure is dropped, as the caller only learns 0.
    if (!with_op(fabricDir, "ping", {}, &reply, nullptr))
        return 0;
    auto doc = nlohmann::json::parse(reply, nullptr, false);
    if (!doc.is_object())
        return 0;
    // An answer without "pid" also counts as 0.
    return static_cast<pid_t>(doc.value("pid", 0));
}

} // namespace qv::san
