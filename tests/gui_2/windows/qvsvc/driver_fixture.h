// A scripted multipath driver for the service's listener: the log settings
// record of module "Mpx" that commands 130 and 131 read and write, and a queue
// of wait answers (a record, no event, or a failure) that the listener's
// waits take in order; with the queue empty a wait answers "no event" after
// a short pause.
#pragma once

#include "qvsvc_listener.h"

#include "oxav_mpapi/base_iocmd.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace qvsvc_test
{

struct WaitAnswer {
    int result;      // 0, -3 ...
    uint32_t status; // driver status with -3
    uint64_t eventId;
    const char *text;
};

struct DriverFixture {
    std::mutex lock;
    std::condition_variable changed;
    ModuleLogSettings settings{};
    int commands = 0;     // 130 and 131 sent
    bool failGet = false; // 130 answers a failure
    std::deque<WaitAnswer> answers;
    std::vector<EventWaitRequest> requests; // every wait as sent
    std::vector<std::chrono::steady_clock::time_point> waitTimes;
    int32_t instance = 0;

    static DriverFixture *&current()
    {
        static DriverFixture *fixture;
        return fixture;
    }

    DriverFixture()
    {
        current() = this;
        strcpy(settings.moduleName, "Mpx");
        QvsvcDriver = QvsvcDriverOps{wait, command};
    }
    ~DriverFixture()
    {
        QvsvcDriver = QvsvcRealDriver;
        current() = nullptr;
    }

    void push(WaitAnswer answer)
    {
        std::lock_guard<std::mutex> hold(lock);
        answers.push_back(answer);
    }
    // Waits until `count` waits were made, or 10 seconds.
    bool await_waits(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return requests.size() >= count; });
    }

    static int command(const char *module, uint32_t cmd, void *data, uint32_t length, uint32_t *status)
    {
        DriverFixture *f = current();
        std::lock_guard<std::mutex> hold(f->lock);
        ++f->commands;
        *status = 0;
        if (strcmp(module, "mpio") != 0 || length != sizeof(ModuleLogSettings))
            return *status = 0xEBAD001, -2;
        auto *record = static_cast<ModuleLogSettings *>(data);
        if (strcmp(record->moduleName, "Mpx") != 0)
            return *status = 0xEBAD001, -2;
        if (cmd == OXS_IOCMD_GET_LOG_SETTINGS) {
            if (f->failGet)
                return *status = 0xC0000010, -3;
            *record = f->settings;
        } else if (cmd == OXS_IOCMD_SET_LOG_SETTINGS) {
            f->settings = *record;
        }
        return 0;
    }

    static int wait(const IocmdPacket *packets, uint32_t *status)
    {
        DriverFixture *f = current();
        auto *request = reinterpret_cast<EventWaitRequest *>(packets[0].address);
        auto *record = reinterpret_cast<LogEventRecord *>(packets[1].address);
        WaitAnswer answer{-3, QVSVC_STATUS_NO_EVENT, 0, nullptr};
        bool scripted = false;
        {
            std::lock_guard<std::mutex> hold(f->lock);
            f->requests.push_back(*request);
            f->waitTimes.push_back(std::chrono::steady_clock::now());
            if (!f->answers.empty()) {
                answer = f->answers.front();
                f->answers.pop_front();
                scripted = true;
            }
            if (answer.result == 0) {
                memset(record, 0, sizeof *record);
                record->eventId = answer.eventId;
                strcpy(record->module, "Mpx");
                strcpy(record->text, answer.text ? answer.text : "");
                request->instanceNumber = ++f->instance;
                request->instanceTime = 1000u + static_cast<uint64_t>(f->instance);
            }
        }
        f->changed.notify_all();
        if (!scripted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        *status = answer.result == 0 ? 0 : answer.status;
        return answer.result;
    }
};

} // namespace qvsvc_test
