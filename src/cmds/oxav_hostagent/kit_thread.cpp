// The agent's thread facility (see kit_thread.h).
#include "kit_thread.h"

#include "agent_log.h"

#include "oxav_pthreads/oxav_exceptions.h"

#include <exception>
#include <new>

// Runs a derived class's Run on a POSIX thread and turns an exception that escapes a thread body
// into log entries. Start hands the object to entry, which calls Run. The started_ flag means a
// join is still owed, so Join waits once and a repeated call returns at once.
int AgentThreadStopSeconds = 60;

AgentKitThread::~AgentKitThread()
{
    Join();
}

void *AgentKitThread::entry(void *self)
{
    static_cast<AgentKitThread *>(self)->Run();
    return nullptr;
}

bool AgentKitThread::Start()
{
    if (started_)
        return true;
    // A failed create leaves started_ false, so Join has nothing to wait for and Start may be
    // tried again.
    started_ = pthread_create(&thread_, nullptr, entry, this) == 0;
    return started_;
}

void AgentKitThread::Join()
{
    if (!started_)
        return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

bool AgentReportThreadException(const char *source, int line)
{
    try {
        // Rethrows the exception in flight so the handlers below can sort it by type; called
        // outside a catch block, this would end the process.
        throw;
    } catch (const std::bad_alloc &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_MEMORY, "%s, File:%s, line:%d\n", e.what(), source, line);
        return false;
    } catch (const OxavErrorException &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "%s, File:%s, Line:%d in %s\n", e.what(),
                      e.report().file.c_str(), e.report().line, e.report().function.c_str());
    } catch (const std::exception &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "%s, File:%s, line:%d\n", e.what(), source, line);
    } catch (...) {
        LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "File:%s, line:%d\n", source, line);
    }
    LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_UNRECOVERABLE, "%s",
                  "Shutting down the management component because of an exception.");
    return true;
}
