// What a console waits for over loopback: PATH_DETAILS of a detail file of
// 1,024 volumes of 4 paths (written by the agent's own report code over the
// management benchmarks' scripted library) and PATH_SUMMARY, each asked by
// the tests' console of the agent's listener in this process, in clear text
// and over TLS in the same run; and the TLS handshake. Each figure is the
// median of its runs after one warm-up; the ratio of TLS to clear text comes
// from this same run.
#include "volume_reports.h"
#include "../../../tests/cmds/oxav_hostagent/mgmt_client.h"
#include "../../../tests/platform/sockets/test_certificate.h"

#include "agent_binding.h"
#include "host_data.h"
#include "mgmt_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint32_t kVolumes = 1024, kPaths = 4;
constexpr int kDetailRuns = 15, kSummaryRuns = 101, kHandshakes = 21;
constexpr char kPhrase[] = "Bench1234";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool write_reports(void)
{
    qvmp_Session_t *session = benchlib::start_scripted_library();
    if (!session)
        return false;
    snapfix::Driver driver;
    driver.populate(kVolumes, kPaths, true);
    bool ok = benchagent::one_report(session, kVolumes);
    benchlib::stop_scripted_library(session);
    return ok;
}

bool write_certificate(const std::string &pem, const std::string &pass)
{
    FILE *p = fopen(pass.c_str(), "w");
    bool ok = p && fprintf(p, "%s\n", kPhrase) > 0;
    if (p)
        fclose(p);
    return ok && socketstest::WriteTestPem(pem, kPhrase, "BENCHHOST");
}

unsigned start_listener(const QVmgmtTlsSettings &tls)
{
    StopMgmtListener();
    SetMgmtTlsSettings(tls);
    if (!StartMgmtListener(0))
        return 0;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (MgmtListener()->boundPort == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return MgmtListener()->boundPort.load();
}

struct Figures {
    double detailMs = 0, detailMBps = 0, summaryMs = 0;
    size_t detailBytes = 0;
};

// The figures of one listener: false when a reply did not come.
bool measure(unsigned port, const std::string &ca, Figures &f)
{
    mgmttest::Console console(port, ca);
    if (!console.ok())
        return false;
    int id = 0;
    auto ask = [&](const char *request, size_t *bytes) {
        if (!console.Line(mgmttest::Request(request, 1, 1, ++id)))
            return false;
        std::string reply = console.ReadPacket(std::chrono::seconds(60));
        if (bytes)
            *bytes = reply.size();
        return mgmttest::Leaf(reply, "request_id") == std::to_string(id);
    };
    // The first request of a connection rebuilds the reports; it is the
    // warm-up.
    if (!ask("PATH_SUMMARY", nullptr))
        return false;
    std::vector<double> runs;
    for (int r = 0; r <= kDetailRuns; ++r) {
        auto start = Clock::now();
        if (!ask("PATH_DETAILS", &f.detailBytes))
            return false;
        if (r > 0)
            runs.push_back(ms_since(start));
    }
    f.detailMs = median(runs);
    f.detailMBps = f.detailBytes / 1e6 / (f.detailMs / 1000);
    runs.clear();
    for (int r = 0; r <= kSummaryRuns; ++r) {
        auto start = Clock::now();
        if (!ask("PATH_SUMMARY", nullptr))
            return false;
        if (r > 0)
            runs.push_back(ms_since(start));
    }
    f.summaryMs = median(runs);
    return true;
}

} // namespace

int main()
{
    // The request parser names each element it reads on standard output;
    // the figures go to the output the program was given.
    FILE *figures = fdopen(dup(1), "w");
    if (!figures || !freopen("/dev/null", "w", stdout))
        return 1;
    std::string dir = (std::filesystem::temp_directory_path() / "qv-mgmt-bench-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    AgentFormReportFiles((dir + "/").c_str(), "BENCHHOST", 0x1234u, &AgentReportFiles);
    snprintf(AgentHost.hostName, sizeof AgentHost.hostName, "%s", "BENCHHOST");
    AgentHost.heartbeatMinutes = 10;
    AgentHost.singlePathGkOk = true;
    int result = 1;
    QVmgmtTlsSettings clear, tls;
    clear.off = true;
    tls.certificate = tls.privateKey = dir + "/server.pem";
    tls.passPhraseFile = dir + "/server.pass";
    tls.readPassPhrase = mgmttest::ReadPhraseFile;
    Figures plain, secure;
    std::vector<double> handshakes;
    if (!write_reports() || !write_certificate(tls.certificate, tls.passPhraseFile)) {
        fprintf(stderr, "the reports or the certificate could not be written\n");
    } else if (!measure(start_listener(clear), "", plain)) {
        fprintf(stderr, "a clear-text request was not answered\n");
    } else {
        unsigned port = start_listener(tls);
        bool ok = measure(port, tls.certificate, secure);
        for (int i = 0; ok && i < kHandshakes; ++i) {
            auto start = Clock::now();
            mgmttest::Console c(port, tls.certificate);
            ok = c.ok();
            handshakes.push_back(ms_since(start));
        }
        if (!ok) {
            fprintf(stderr, "a TLS request or handshake failed\n");
        } else {
            fprintf(
                figures,
                "console requests over loopback, detail file of %u volumes x %u paths (%zu bytes a reply)\n",
                kVolumes, kPaths, plain.detailBytes);
            fprintf(figures,
                    "PATH_DETAILS  clear %8.2f ms %7.1f MB/s   TLS %8.2f ms %7.1f MB/s   TLS/clear %.2f\n",
                    plain.detailMs, plain.detailMBps, secure.detailMs, secure.detailMBps,
                    secure.detailMs / plain.detailMs);
            fprintf(figures,
                    "PATH_SUMMARY  clear %8.3f ms              TLS %8.3f ms              TLS/clear %.2f\n",
                    plain.summaryMs, secure.summaryMs, secure.summaryMs / plain.summaryMs);
            fprintf(figures, "TLS handshake %8.2f ms (median of %d)\n", median(handshakes), kHandshakes);
            result = 0;
        }
    }
    StopMgmtListener();
    std::filesystem::remove_all(dir);
    fclose(figures);
    return result;
}
