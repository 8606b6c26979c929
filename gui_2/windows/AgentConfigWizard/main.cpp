// AgentConfigWizard: one application object, one modal dialog.
#include "agent_config.h"

int main()
{
    CAgentConfigWizardApp app;
    return AfxWinMain();
}
