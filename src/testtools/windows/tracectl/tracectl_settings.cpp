// The settings dialog: a check-box tree of every module's current and
// persistent level and mask bits over the modules' working state; nothing
// reaches a driver or the registry before OK.
#include "tracectl_dialogs.h"

#include "qvwin/commctrl.h"
#include "qvwin/libloaderapi.h"

#include <inttypes.h>
#include <memory>
#include <stdio.h>
#include <vector>

namespace
{

// A failure that closed the settings dialog while it opened, shown once the
// dialog is gone.
std::unique_ptr<EXCEPTION> g_settingsFailure;

// What the dialog remembers from opening to closing, beside the working values in
// TraceModuleStates and TraceSharedStates. Clicks are resolved to a Place in the tree, change a
// working value and then redraw the row and its module from it; OK hands the working values to the
// save calls, while Cancel just closes.
struct SettingsDialog {
    // The same module and row pointers hang under both roots, so the root above an item is what
    // tells current from persistent.
    HTREEITEM currentRoot = nullptr;
    HTREEITEM persistentRoot = nullptr;
    // Compared with the box on OK, so that the setting is written only when it differs.
    bool perfAtOpen = false;
    // A module item whose level was chosen here stays bold.
    bool levelChanged[TRACE_MODULES][2] = {};
};
// The dialog is modal, so one instance serves; open_settings resets it each time.
SettingsDialog g_settings;

bool is_multi_bit(uint64_t value)
{
    // Subtracting 1 and masking clears the lowest set bit, so something remains only if there were
    // two or more: 6 & 5 is 4, but 8 & 7 is 0. Zero counts as not multi-bit.
    return (value & (value - 1)) != 0;
}

bool named(const TraceMaskTable *t, const char *name)
{
    // A null table matches no name, so row_bit then falls through to the module's own values.
    return t && CliStrICmp(t->name, name) == 0;
}

// Tree items carry only the row pointer, so the table is found again by address, not by value or
// name, which may repeat between tables. A table with a null name ends the list, a row with an
// empty name ends a table.
const TraceMaskTable *table_of_row(const TraceMaskRow *row)
{
    for (const TraceMaskTable *t = TraceMaskTables; t->name; ++t)
        for (const TraceMaskRow *r = t->rows; r->name[0]; ++r)
            if (r == row)
                return t;
    return nullptr;
}

int module_index(const TraceModule *m)
{
    for (int i = 0; i < TRACE_MODULES; ++i)
        if (&TraceModuleTable[i] == m)
            return i;
    return -1;
}

// The tables of a module's rows: its own (named like its module name), the
// base module's module-specific and platform masks, the older Mpx mask.
std::vector<const TraceMaskTable *> tables_of(int index)
{
    const TraceModule &m = TraceModuleTable[index];
    std::vector<const TraceMaskTable *> out;
    // A module without a table of its own gets no rows from this step but still gets its item in
    // the tree.
    if (const TraceMaskTable *own = TraceFindMaskTable(m.moduleName))
        out.push_back(own);
    if (CliStrICmp(m.moduleName, "oxav") == 0) {
        out.push_back(TraceFindMaskTable("oxavmodule"));
        out.push_back(TraceFindMaskTable("oxavplatform"));
    }
    if (!tracectlVersion.currentFormat && CliStrICmp(m.moduleName, "Mpx") == 0)
        out.push_back(TraceFindMaskTable("mpxolder"));
    return out;
}

// Under "Persistent logging settings" a module's own rows show only the
// persistent values it has; multi-bit masks exist with the current drivers.
bool row_shown(int index, bool current, const TraceMaskTable *t, const TraceMaskRow *r)
{
    const TraceModule &m = TraceModuleTable[index];
    // Rows from the additional tables do not depend on the module's own persistent values and
    // appear under both roots.
    if (t != TraceFindMaskTable(m.moduleName))
        return true;
    bool multi = is_multi_bit(r->value);
    // This comes before the check for the current tree, so older drivers show multi-bit rows under
    // neither root.
    if (multi && !tracectlVersion.currentFormat)
        return false;
    if (current)
        return true;
    return multi ? m.multiBitValue != nullptr : m.maskValue != nullptr;
}

// The state of a row's bit in the working value its tree shows; with
// `flip` the bit turns first and that value's changed flag is set. A
// multi-bit row n is bit n mod 64 of element n / 64 (only element 0 exists).
bool row_bit(int index, bool current, const TraceMaskTable *t, const TraceMaskRow *r, bool flip)
{
    TraceModuleState &s = TraceModuleStates[index];
    TraceSharedState &shared = TraceSharedStates;
    const bool multi = is_multi_bit(r->value);
    // A multi-bit value is a bit number here, not a mask. 65 has two bits set and 65 / 64 is 1, so
    // it lies outside element 0: it reads as off and nothing is flipped.
    if (multi && r->value / 64 != 0)
        return false;
    // For example, value 5 has two bits set and so selects bit 5, mask 0x20, while value 8 is a
    // single bit and is used as the mask itself.
    const uint64_t bit = multi ? uint64_t{1} << (r->value % 64) : r->value;
    // Exactly one of wide and narrow is set by the branches below, as the working values are
    // partly 64 and partly 32 bits wide.
    uint64_t *wide = nullptr;
    uint32_t *narrow = nullptr;
    bool *flag = nullptr; // null: the base mask record's operation word
    if (named(t, "oxavmodule")) {
        // The two trees differ in width for this table: the current mask has 64 bits, the
        // persistent one 32. The current branch leaves flag null on purpose, so a flip marks the
        // operation word instead.
        if (current)
            wide = &shared.baseMasks.zarvoLogMask;
        else
            narrow = &shared.zarvoLogMask, flag = &shared.zarvoChanged;
    } else if (named(t, "oxavplatform")) {
        narrow = current ? &shared.baseMasks.platformLogMask : &shared.platformLogMask;
        flag = current ? nullptr : &shared.platformChanged;
    } else if (named(t, "mpxolder")) {
        narrow = current ? &shared.mpxMask : &shared.persistentMpxMask;
        flag = current ? &shared.mpxChanged : &shared.persistentMpxChanged;
    } else if (multi) {
        wide = current ? &s.current.settings.multiBitLogMask : &s.persistentMultiBit;
        flag = current ? &s.currentChanged : &s.multiBitChanged;
    } else {
        wide = current ? &s.current.settings.logMask : &s.persistentMask;
        flag = current ? &s.currentChanged : &s.maskChanged;
    }
    // Flipping twice restores the value but leaves its changed mark set.
    if (flip) {
        if (wide)
            *wide ^= bit;
        else
            *narrow ^= static_cast<uint32_t>(bit);
        if (flag)
            *flag = true;
        else
            shared.baseMasks.operation = 1;
    }
    return wide ? (*wide & bit) != 0 : (*narrow & bit) != 0;
}

TVITEMA item_of(HWND tree, HTREEITEM handle)
{
    // The zeroed structure makes a failed query read as unchecked, not bold and without data.
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    tv.hItem = handle;
    tv.stateMask = TVIS_STATEIMAGEMASK | TVIS_BOLD;
    TreeView_GetItem(tree, &tv);
    return tv;
}

bool checked(const TVITEMA &tv)
{
    // State image 2 is the ticked box, 1 the empty box and 0 no box at all.
    return (tv.state & TVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

void set_state(HWND tree, HTREEITEM handle, bool on, bool bold)
{
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_STATE;
    tv.hItem = handle;
    // Both parts are in the mask, so each call replaces the box and the bold state together; a
    // caller must pass the bold state it wants to keep.
    tv.stateMask = TVIS_STATEIMAGEMASK | TVIS_BOLD;
    tv.state = INDEXTOSTATEIMAGEMASK(on ? 2 : 1) | (bold ? TVIS_BOLD : 0);
    TreeView_SetItem(tree, &tv);
}

HTREEITEM insert(HWND tree, HTREEITEM parent, const std::string &text, LPARAM data, UINT image)
{
    TVINSERTSTRUCTA in{};
    in.hParent = parent;
    in.hInsertAfter = TVI_LAST;
    in.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    // The cast only satisfies the structure's type. The control copies the text on insertion, so
    // callers may pass temporaries.
    in.item.pszText = const_cast<char *>(text.c_str());
    in.item.lParam = data;
    in.item.stateMask = TVIS_STATEIMAGEMASK;
    in.item.state = INDEXTOSTATEIMAGEMASK(image);
    HTREEITEM item = TreeView_InsertItem(tree, &in);
    // While the dialog opens, this throw ends in settings_proc, which closes the dialog.
    if (!item)
        throw EXCEPTION("Failed to add an item to the logging settings tree");
    return item;
}

std::string module_text(int index, bool current)
{
    const TraceModuleState &s = TraceModuleStates[index];
    char text[128];
    snprintf(text, sizeof text, "%s (log level: %s)", TraceModuleTable[index].displayName,
             TraceLevelName(current ? s.current.settings.level : s.persistentLevel).c_str());
    return text;
}

// A module item is checked when any of its rows is, bold when any row is
// or its level was chosen here.
void update_module(HWND tree, HTREEITEM module, int index, bool current)
{
    // The flag current serves as the second index: 1 for the current tree, 0 for the persistent
    // one. The result is computed from the rows' displayed state, so rows must be updated before
    // this runs.
    bool anySet = false, anyBold = g_settings.levelChanged[index][current];
    for (HTREEITEM row = TreeView_GetChild(tree, module); row; row = TreeView_GetNextSibling(tree, row)) {
        TVITEMA tv = item_of(tree, row);
        anySet = anySet || checked(tv);
        anyBold = anyBold || (tv.state & TVIS_BOLD);
    }
    set_state(tree, module, anySet, anyBold);
}

void add_module(HWND tree, HTREEITEM root, int index, bool current)
{
    // The module item goes in unchecked because its state depends on rows that do not exist yet;
    // update_module sets it at the end.
    HTREEITEM module = insert(tree, root, module_text(index, current),
                              reinterpret_cast<LPARAM>(&TraceModuleTable[index]), 1);
    for (const TraceMaskTable *t : tables_of(index))
        for (const TraceMaskRow *r = t->rows; r->name[0]; ++r) {
            if (!row_shown(index, current, t, r))
                continue;
            char text[160];
            // The value is padded to 16 hex digits, so 0x20 reads 0000000000000020 and the names
            // line up.
            snprintf(text, sizeof text, "%016" PRIX64 ": %s", r->value, r->name);
            insert(tree, module, text, reinterpret_cast<LPARAM>(r),
                   row_bit(index, current, t, r, false) ? 2 : 1);
        }
    update_module(tree, module, index, current);
}

void open_settings(HWND dialog)
{
    // Drops the item handles and bold marks of an earlier opening, which mean nothing to the new
    // tree.
    g_settings = SettingsDialog{};
    HWND tree = GetDlgItem(dialog, IDC_SETTINGS_TREE);
    // The tree control expects this style after its creation but before the first item, so it is
    // added here and not in the template.
    SetWindowLongPtrA(tree, GWL_STYLE, GetWindowLongPtrA(tree, GWL_STYLE) | TVS_CHECKBOXES);
    TreeView_DeleteAllItems(tree);
    g_settings.currentRoot = insert(tree, TVI_ROOT, "Current logging settings", 0, 0);
    g_settings.persistentRoot = insert(tree, TVI_ROOT, "Persistent logging settings", 0, 0);
    // Entry 0 is left out here, in save_settings and in place_of alike. Each module's state is
    // loaded first, since both subtrees read it while they are built.
    for (int i = 1; i < TRACE_MODULES; ++i) {
        TraceLoadModuleState(i);
        add_module(tree, g_settings.currentRoot, i, true);
        add_module(tree, g_settings.persistentRoot, i, false);
    }
    g_settings.perfAtOpen = TraceGetPerfLog();
    CheckDlgButton(dialog, IDC_PERF_LOGGING, g_settings.perfAtOpen ? BST_CHECKED : BST_UNCHECKED);
}

// Where the pointer is over the tree: the item and what part of it.
HTREEITEM hit(HWND tree, UINT &flags)
{
    TVHITTESTINFO info{};
    // The click notifications handled here carry no item, so the pointer is asked for; the hit
    // test needs its position in the tree's client coordinates.
    GetCursorPos(&info.pt);
    ScreenToClient(tree, &info.pt);
    HTREEITEM item = TreeView_HitTest(tree, &info);
    flags = info.flags;
    return item;
}

struct Place {
    HTREEITEM module = nullptr; // the item's module item
    int index = -1;
    bool current = false;
    bool isRow = false;
};

// Roots have no place.
bool place_of(HWND tree, HTREEITEM item, Place &p)
{
    // The depth tells the kind of item: a root has no parent, a module has a root as parent, and a
    // row has a module as parent and a root above that.
    HTREEITEM parent = TreeView_GetParent(tree, item);
    if (!parent)
        return false;
    HTREEITEM grand = TreeView_GetParent(tree, parent);
    p.isRow = grand != nullptr;
    p.module = p.isRow ? parent : item;
    p.current = (p.isRow ? grand : parent) == g_settings.currentRoot;
    p.index = module_index(reinterpret_cast<const TraceModule *>(item_of(tree, p.module).lParam));
    // Rejects -1 for an unknown module as well as entry 0, so callers can index the module arrays
    // directly.
    return p.index > 0;
}

// Turns the working bit first and then shows the value row_bit returns. Bold is inverted each
// time, so it marks a row flipped an odd number of times since opening. The caller must run
// update_module afterwards.
void flip_row(HWND tree, HTREEITEM row, const Place &p)
{
    TVITEMA tv = item_of(tree, row);
    const auto *r = reinterpret_cast<const TraceMaskRow *>(tv.lParam);
    bool on = row_bit(p.index, p.current, table_of_row(r), r, true);
    set_state(tree, row, on, (tv.state & TVIS_BOLD) == 0);
}

void click(HWND dialog)
{
    HWND tree = GetDlgItem(dialog, IDC_SETTINGS_TREE);
    UINT flags = 0;
    HTREEITEM item = hit(tree, flags);
    Place p;
    // Only the box itself reacts; a click on the label changes nothing.
    if (!item || !(flags & TVHT_ONITEMSTATEICON) || !place_of(tree, item, p))
        return;
    if (p.isRow) {
        flip_row(tree, item, p);
    } else {
        // Read once before the loop, as the rows to flip are those that match the module's box.
        // With rows on, off, on the module is checked, so the two set rows turn off; the next
        // click finds it unchecked and turns all three on.
        bool before = checked(item_of(tree, item));
        for (HTREEITEM row = TreeView_GetChild(tree, item); row; row = TreeView_GetNextSibling(tree, row))
            if (checked(item_of(tree, row)) == before)
                flip_row(tree, row, p);
    }
    update_module(tree, p.module, p.index, p.current);
}

void right_click(HWND dialog)
{
    HWND tree = GetDlgItem(dialog, IDC_SETTINGS_TREE);
    UINT flags = 0;
    HTREEITEM item = hit(tree, flags);
    Place p;
    if (!item || !(flags & TVHT_ONITEM) || !place_of(tree, item, p) || p.isRow)
        return;
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return;
    // Commands are numbered from 1, because TrackPopupMenu returns 0 when the menu is dismissed.
    // Choosing command 3 therefore sets level 2.
    for (uint32_t level = 0; level < 5; ++level)
        AppendMenuA(menu, MF_STRING, level + 1, TraceLevelName(level).c_str());
    POINT at{};
    GetCursorPos(&at);
    int choice =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, dialog, nullptr);
    DestroyMenu(menu);
    if (choice < 1 || choice > 5)
        return;
    TraceModuleState &s = TraceModuleStates[p.index];
    if (p.current) {
        s.current.settings.level = static_cast<uint32_t>(choice - 1);
        s.currentChanged = true;
    } else {
        s.persistentLevel = static_cast<uint32_t>(choice - 1);
        s.levelChanged = true;
    }
    // Marked even if the same level was picked again, and kept until the dialog is next opened.
    g_settings.levelChanged[p.index][p.current] = true;
    std::string text = module_text(p.index, p.current);
    TVITEMA tv{};
    // With only the text in the mask, the box and bold state are untouched; update_module then
    // applies the new mark.
    tv.mask = TVIF_HANDLE | TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = const_cast<char *>(text.c_str());
    TreeView_SetItem(tree, &tv);
    update_module(tree, item, p.index, p.current);
}

// Every module but entry 0 is handed over, changed or not. A throw stops the loop: modules before
// it have been processed, later ones and the performance setting have not, and the dialog stays
// open.
void save_settings(HWND dialog)
{
    for (int i = 1; i < TRACE_MODULES; ++i)
        TraceSaveModuleState(i);
    bool perf = IsDlgButtonChecked(dialog, IDC_PERF_LOGGING) == BST_CHECKED;
    if (perf != g_settings.perfAtOpen)
        TraceSetPerfLog(perf);
}

std::unique_ptr<EXCEPTION> copy_of(const EXCEPTION &e)
{
    // Copying a coded error through its base type would cut off the code, which TracectlErrorBox
    // looks for with dynamic_cast.
    if (const auto *coded = dynamic_cast<const EXCEPTION_WITH_CODE *>(&e))
        return std::make_unique<EXCEPTION_WITH_CODE>(*coded);
    return std::make_unique<EXCEPTION>(e);
}

INT_PTR settings_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        try {
            open_settings(dialog);
        } catch (const EXCEPTION &e) {
            // The exception must not leave the dialog procedure through Windows code, and the
            // dialog is about to vanish, so a copy is kept for TracectlModifySettings.
            g_settingsFailure = copy_of(e);
            EndDialog(dialog, IDCANCEL);
        }
        return TRUE;
    case WM_NOTIFY: {
        const auto *header = reinterpret_cast<const NMHDR *>(lParam);
        if (!header || header->idFrom != IDC_SETTINGS_TREE)
            return FALSE;
        try {
            if (header->code == NM_CLICK)
                click(dialog);
            else if (header->code == NM_RCLICK)
                right_click(dialog);
            else if (header->code != TVN_SELCHANGING)
                return FALSE;
        } catch (const EXCEPTION &e) {
            // An error still falls through to the result below, so the control does not turn a box
            // on its own after a failed click.
            TracectlErrorBox(dialog, e);
        }
        // The selection never moves, and the boxes turn only as the
        // working values do.
        SetWindowLongPtrA(dialog, DWLP_MSGRESULT, TRUE);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            try {
                save_settings(dialog);
                // Reached only if saving did not throw, so after an error the user can try again
                // or cancel.
                EndDialog(dialog, IDOK);
            } catch (const EXCEPTION &e) {
                TracectlErrorBox(dialog, e);
            }
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

} // namespace

void TracectlModifySettings(HWND owner)
{
    DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_TRACECTL_SETTINGS), owner, settings_proc,
                    0);
    if (g_settingsFailure) {
        // Moving the pointer out empties the global, so the next opening does not report this
        // failure again, while the local keeps the error alive for the box.
        std::unique_ptr<EXCEPTION> failure = std::move(g_settingsFailure);
        TracectlErrorBox(owner, *failure);
    }
}
