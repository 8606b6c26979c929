// Dialog 102: the agent's settings shown, checked and written.
#include "agent_config.h"

#include "qvwin/sysinfoapi.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

// Loads the agent's registry values into the dialog's controls, checks what the user typed and
// writes it back on OK, then restarts the service. Opening fills the controls through read_value
// and ends in ApplyEnableRule, which greys the dependent settings while Enable is off. OnOK first
// passes both edits through their readers, and a refusal by either ends it before the registry is
// opened. m_gatekeeperShown carries the single-path box's first state from opening to OK.
bool windows_6_or_later()
{
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) && info.dwMajorVersion >= 6;
}

// A value as the dialog shows it: present with its number (of any type:
// the first four bytes as read).
bool read_value(HKEY key, const char *name, DWORD &value)
{
    // Data longer than 64 bytes fails the query and so counts as missing. The zero fill ends a
    // shorter string that was stored without its terminator.
    BYTE data[64] = {};
    DWORD size = sizeof data, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS)
        return false;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Parsing stops at the first character that is not a digit: "9083x" gives 9083, and "abc"
        // gives 0 yet still counts as present.
        value = static_cast<DWORD>(strtoul(reinterpret_cast<const char *>(data), nullptr, 10));
        return true;
    }
    // Cleared first so that data shorter than four bytes leaves none of the caller's old bytes
    // behind: the single byte 05 reads as 5.
    value = 0;
    memcpy(&value, data, size < sizeof value ? size : sizeof value);
    return true;
}

void write_dword(HKEY key, const char *name, DWORD value, LSTATUS *status = nullptr)
{
    LSTATUS s = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    if (status)
        *status = s;
}

} // namespace

BEGIN_MESSAGE_MAP(CAgentConfigDlg, CDialog)
ON_BN_CLICKED(IDC_ENABLE, OnEnableClicked)
ON_BN_CLICKED(IDC_RESTORE_DEFAULT, OnRestoreDefault)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

BOOL CAgentConfigDlg::OnInitDialog()
{
    m_icon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);

    bool newWindows = windows_6_or_later();
    EnableWindow(GetDlgItem(IDC_PERFMON), FALSE);
    // On version 6 or later the box starts checked and stays so unless EnablePerfmon is found
    // below with the value 0.
    if (newWindows) {
        CheckDlgButton(m_hWnd, IDC_PERFMON, BST_CHECKED);
        EnableWindow(GetDlgItem(IDC_PERFMON), TRUE);
    } else {
        CheckDlgButton(m_hWnd, IDC_PERFMON, BST_UNCHECKED);
    }

    HKEY key = nullptr;
    // The 64-bit view has to match the one OnOK opens, or a 32-bit build would show one set of
    // values and write another.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) ==
        ERROR_SUCCESS) {
        DWORD value = 0;
        // Only a value of exactly 1 checks the box; a missing value or a 2 leaves it clear.
        CheckDlgButton(m_hWnd, IDC_ENABLE,
                       read_value(key, "Enable", value) && value == 1 ? BST_CHECKED : BST_UNCHECKED);
        char text[16];
        snprintf(text, sizeof text, "%lu",
                 static_cast<unsigned long>(read_value(key, "Port_Number", value) ? value : 9083));
        SetDlgItemTextA(m_hWnd, IDC_PORT, text);
        snprintf(text, sizeof text, "%lu",
                 static_cast<unsigned long>(read_value(key, "Heartbeat_Interval", value) ? value : 10));
        SetDlgItemTextA(m_hWnd, IDC_HEARTBEAT, text);
        // Shown as the agent takes it: a missing value is 1.
        bool present = read_value(key, "SinglePathGKOK", value);
        m_gatekeeperShown = !present || value == 1 ? BST_CHECKED : BST_UNCHECKED;
        CheckDlgButton(m_hWnd, IDC_SINGLEPATH_GK, m_gatekeeperShown);
        if (newWindows && read_value(key, "EnablePerfmon", value))
            CheckDlgButton(m_hWnd, IDC_PERFMON, value ? BST_CHECKED : BST_UNCHECKED);
        RegCloseKey(key);
    }
    SetFocus(GetDlgItem(IDC_ENABLE));
    // Comes after the boxes are set, since it reads Enable, and outside the block above so that
    // the rule also holds when the key could not be opened.
    ApplyEnableRule();
    // The focus was set here: the host must not move it.
    return FALSE;
}

void CAgentConfigDlg::ApplyEnableRule()
{
    BOOL on = IsDlgButtonChecked(m_hWnd, IDC_ENABLE) == BST_CHECKED;
    // Enable itself is not in the list, so it can be turned on again.
    for (int id : {IDC_PORT, IDC_HEARTBEAT, IDC_SINGLEPATH_GK, IDC_RESTORE_DEFAULT})
        EnableWindow(GetDlgItem(id), on);
}

void CAgentConfigDlg::OnEnableClicked()
{
    ApplyEnableRule();
}

void CAgentConfigDlg::OnRestoreDefault()
{
    // Only the text of the two edits changes; nothing reaches the registry until OK. OnInitDialog
    // falls back to the same two numbers, so a new default has to be set in both places.
    SetDlgItemTextA(m_hWnd, IDC_PORT, "9083");
    SetDlgItemTextA(m_hWnd, IDC_HEARTBEAT, "10");
}

void CAgentConfigDlg::RefuseEdit(int id, const char *text)
{
    // The message box is modal and gives the focus back when it closes, so the edit is selected
    // and focused after it.
    MessageBox(text, AGENT_CONFIG_APP_NAME, MB_OK);
    HWND edit = GetDlgItem(id);
    SendMessageA(edit, EM_SETSEL, 0, -1);
    SendMessageA(edit, EM_SCROLLCARET, 0, 0);
    SetFocus(edit);
}

int CAgentConfigDlg::ReadPortNumber()
{
    // Text that is not a number reads as 0, which is refused like any other port outside the rule:
    // 49151 is refused, 49152 accepted.
    UINT port = GetDlgItemInt(IDC_PORT, nullptr);
    if (port == 9083 || (port >= 49152 && port <= 65535))
        return static_cast<int>(port);
    RefuseEdit(IDC_PORT, "Invalid port number");
    return -1;
}

int CAgentConfigDlg::ReadHeartbeatInterval()
{
    UINT minutes = GetDlgItemInt(IDC_HEARTBEAT, nullptr);
    if (minutes >= 1 && minutes <= 60)
        return static_cast<int>(minutes);
    RefuseEdit(IDC_HEARTBEAT, "Invalid Heartbeat value");
    return -1;
}

void CAgentConfigDlg::OnOK()
{
    int port = ReadPortNumber();
    if (port == -1)
        return;
    int minutes = ReadHeartbeatInterval();
    if (minutes == -1)
        return;
    char format[260] = "";
    LoadStringA(nullptr, IDS_CONFIG_DB_ERROR, format, sizeof format);
    HKEY key = nullptr;
    LSTATUS opened =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (opened != ERROR_SUCCESS) {
        // Nothing was saved: the user is told, and the dialog stays.
        char text[300];
        snprintf(text, sizeof text, format, static_cast<int>(opened));
        MessageBox(text, AGENT_CONFIG_APP_NAME, MB_OK);
        return;
    }
    write_dword(key, "Enable", IsDlgButtonChecked(m_hWnd, IDC_ENABLE) == BST_CHECKED ? 1 : 0);
    write_dword(key, "Port_Number", static_cast<DWORD>(port));
    write_dword(key, "Heartbeat_Interval", static_cast<DWORD>(minutes));
    UINT gatekeeper = IsDlgButtonChecked(m_hWnd, IDC_SINGLEPATH_GK);
    // An untouched box leaves the registry as it was: with SinglePathGKOK missing the box shows
    // checked, and OK keeps the value missing. Clearing the box writes 0.
    if (gatekeeper != m_gatekeeperShown)
        write_dword(key, "SinglePathGKOK", gatekeeper == BST_CHECKED ? 1 : 0);
    bool perfmon = IsDlgButtonChecked(m_hWnd, IDC_PERFMON) == BST_CHECKED;
    LSTATUS written = ERROR_SUCCESS;
    write_dword(key, "EnablePerfmon", perfmon ? 1 : 0, &written);
    if (written != ERROR_SUCCESS) {
        char text[300];
        snprintf(text, sizeof text, format, static_cast<int>(written));
        MessageBox(text, AGENT_CONFIG_APP_NAME, MB_OK);
        if (!perfmon)
            CheckDlgButton(m_hWnd, IDC_PERFMON, BST_CHECKED);
    }
    RegCloseKey(key);
    // The key is closed and the values are in place before the service starts again. The call
    // waits on this thread, so the dialog does not respond meanwhile; it returns no result, and
    // the dialog closes either way.
    RestartHostAgentService(stdout);
    fflush(stdout);
    EndDialog(IDOK);
}

void CAgentConfigDlg::OnPaint()
{
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint run even when nothing is drawn: they mark the window as painted, and
    // without them Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(m_hWnd, &paint);
    if (IsIconic() && dc) {
        // The icon centred in the minimised window's client area.
        RECT client{};
        GetClientRect(m_hWnd, &client);
        int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
        // The added 1 rounds an odd gap up: with a 32-pixel icon, a width of 100 gives 69 / 2 = 34
        // and a width of 101 gives 70 / 2 = 35.
        int x = (client.right - client.left - cx + 1) / 2;
        int y = (client.bottom - client.top - cy + 1) / 2;
        DrawIcon(dc, x, y, m_icon);
    }
    EndPaint(m_hWnd, &paint);
}

HCURSOR CAgentConfigDlg::OnQueryDragIcon()
{
    return m_icon;
}

BOOL CAgentConfigWizardApp::InitInstance()
{
    CAgentConfigDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    // FALSE makes MFC end the program instead of entering its message loop; the dialog has already
    // run and closed inside DoModal.
    return FALSE;
}
