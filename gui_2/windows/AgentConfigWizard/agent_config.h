// AgentConfigWizard: the dialog that edits the host agent's settings under
// SOFTWARE\OXA\Quorvanel\ManagementComponent (64-bit view) and restarts its
// service OxavMgmtComp, which reads them only as it starts.
#pragma once

#include "qvwin/afxwin.h"
#include "qvwin/windows.h"
#include "qvwin/winsvc.h"

#include <cstdio>

#define IDD_AGENTCONFIGWIZARD_DIALOG 102
#define IDR_MAINFRAME 128
#define IDS_CONFIG_DB_ERROR 130
#define IDC_ENABLE 1000
#define IDC_PORT 1004
#define IDC_HEARTBEAT 1005
#define IDC_SINGLEPATH_GK 1006
#define IDC_RESTORE_DEFAULT 1010
#define IDC_PERFMON 1012

#define AGENT_CONFIG_KEY "SOFTWARE\\OXA\\Quorvanel\\ManagementComponent"
#define AGENT_CONFIG_SERVICE "OxavMgmtComp"
#define AGENT_CONFIG_APP_NAME "AgentConfigWizard"

class CAgentConfigDlg : public CDialog
{
public:
    CAgentConfigDlg() : CDialog(IDD_AGENTCONFIGWIZARD_DIALOG) {}

    BOOL OnInitDialog() override;
    void OnOK() override;
    // The port of edit 1004 (9083, or 49152 to 65535), else the message,
    // the edit's text selected and focused, and -1.
    int ReadPortNumber();
    // The interval of edit 1005 (1 to 60), else as for the port and -1.
    int ReadHeartbeatInterval();

protected:
    void OnEnableClicked();
    void OnRestoreDefault();
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    DECLARE_MESSAGE_MAP()

private:
    void ApplyEnableRule();
    void RefuseEdit(int id, const char *text);
    HICON m_icon = nullptr;
    // The single-path box as shown at the start: only a change the user
    // makes to it is written (a missing value means 1 to the agent).
    UINT m_gatekeeperShown = BST_UNCHECKED;
};

class CAgentConfigWizardApp : public CWinApp
{
public:
    CAgentConfigWizardApp() : CWinApp(AGENT_CONFIG_APP_NAME) {}
    BOOL InitInstance() override;
};

// Stops the service OxavMgmtComp and starts it again, writing its progress
// lines to `out`; gives up after `limitMs`.
void RestartHostAgentService(FILE *out, DWORD limitMs = 120000);
