// OxavhostAgent: the remote management host agent.
#include "agent_service.h"

int main(int argc, char **argv)
{
    return AgentProgramMain(argc, argv);
}
