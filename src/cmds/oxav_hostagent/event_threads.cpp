// The event wait and dispatch threads (see event_threads.h).
//
// The texts pass from one thread to the other through a queue under
// EventTextLock, taken in arrival order: events that arrive while the
// dispatcher is busy each reach the monitors. The dispatcher waits on an
// auto-reset event that the wait thread sets after each text.
#include "event_threads.h"

#include "agent_binding.h"
#include "event_records.h"
#include "host_agent.h"

#include "qvwin/synchapi.h"

#include <deque>
#include <string.h>

volatile int32_t AgentEventWaitStop;
volatile int32_t AgentEventDispatchStop;

namespace
{

struct EventText {
    char text[AGENT_EVENT_TEXT_BYTES];
    int32_t code;
};

// Under EventTextLock.
std::deque<EventText> g_texts;

// Made once, before the first thread uses it.
HANDLE text_ready(void)
{
    static HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void publish(const EventText &text)
{
    {
        AgentMutexHold hold(EventTextLock);
        g_texts.push_back(text);
    }
    SetEvent(text_ready());
}

bool take(EventText *text)
{
    AgentMutexHold hold(EventTextLock);
    if (g_texts.empty())
        return false;
    *text = g_texts.front();
    g_texts.pop_front();
    return true;
}

void dispatch(const EventText &text)
{
    AgentEventRecord record;
    memset(&record, 0, sizeof record);
    record.code = static_cast<uint32_t>(text.code);
    int32_t marker = AGENT_MARKER_EVENT;
    if (strcmp(text.text, "Event_timeout") == 0) {
        marker = AGENT_MARKER_TIMEOUT;
    } else if (strcmp(text.text, "Event_error") == 0) {
        // The product service's own listener failed, or it went away.
        AgentSignalNamedEvent(AGENT_EVENT_STOP_NAME);
        return;
    } else if (!ParseDriverEventText(text.text, &record)) {
        return;
    }
    AgentMutexHold hold(AgentLock);
    if (AgentPointer)
        QueueAgentEvent(&record, marker);
}

} // namespace

DWORD EventWaitThread(LPVOID context)
{
    auto *source = static_cast<AgentEventSource *>(context);
    while (!AgentEventWaitStop) {
        EventText text;
        memset(&text, 0, sizeof text);
        int result = source->wait(source->context, text.text, &text.code);
        if (result < 0) {
            AgentDirectEntry(1, nullptr, "%s", "Server endpoint could not be found");
            memset(&text, 0, sizeof text);
            strcpy(text.text, "Event_error");
        }
        text.text[sizeof text.text - 1] = '\0';
        publish(text);
        if (result <= 0)
            break;
    }
    return 0;
}

DWORD EventDispatchThread(LPVOID)
{
    HANDLE ready = text_ready();
    while (!AgentEventDispatchStop) {
        WaitForSingleObject(ready, INFINITE);
        if (AgentEventDispatchStop)
            break;
        EventText text;
        while (!AgentEventDispatchStop && take(&text))
            dispatch(text);
    }
    return 0;
}

void AgentStopEventThreads(void)
{
    AgentEventWaitStop = 1;
    AgentEventDispatchStop = 1;
    SetEvent(text_ready());
}

size_t AgentPendingEventTexts(void)
{
    AgentMutexHold hold(EventTextLock);
    return g_texts.size();
}

void AgentResetEventThreads(void)
{
    AgentEventWaitStop = 0;
    AgentEventDispatchStop = 0;
    AgentMutexHold hold(EventTextLock);
    g_texts.clear();
}
