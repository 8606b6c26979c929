// The tree view: items with text, data and state (check-box state image,
// bold, selected), kept in order under their parents; all are shown
// expanded, one row of 16 pixels each, indented 19 pixels a level, the check
// box (when the tree has them and the item shows one) before the label.
#include "ui_internal.h"

#include <string.h>

namespace qvwin::ui
{

namespace
{

// Holds the model of a tree view inside its Window and answers the TVM messages from it. `items`
// owns each TreeItem by handle, while `roots` and the `children` lists hold plain pointers in
// display order, so inserting and removing must update both. Hit testing and tree_item_box flatten
// the tree into rows with the same measures, so a point computed for an item leads back to it.
// Selection is changed by select_tree_item, which first asks the parent dialog and does so without
// the lock.
constexpr LONG kRow = 16, kIndent = 19, kBox = 16, kCharWidth = 7;

// Null for a null, deleted or foreign handle; callers use this to reject handles they were given.
TreeItem *item_of(Window &tree, HTREEITEM handle)
{
    auto it = tree.items.find(handle);
    return it == tree.items.end() ? nullptr : it->second.get();
}

// A null parent stands for the top level. The result is the live list, so editing it edits the
// tree.
std::vector<TreeItem *> &siblings(Window &tree, TreeItem *parent)
{
    return parent ? parent->children : tree.roots;
}

void remove(Window &tree, TreeItem *item)
{
    // Each call takes the child out of this item's list, which is what ends the loop.
    while (!item->children.empty())
        remove(tree, item->children.back());
    // Unlinked before the map entry goes, because erasing that entry destroys the item and would
    // leave a dangling pointer in the list.
    std::erase(siblings(tree, item->parent), item);
    if (tree.selected == item->handle)
        tree.selected = nullptr;
    tree.items.erase(item->handle);
}

// State image 0 means no box, so an item can go without one even in a tree with check boxes.
bool shows_box(const Window &tree, const TreeItem &item)
{
    return (tree.style & TVS_CHECKBOXES) && (item.state & TVIS_STATEIMAGEMASK) != 0;
}

// Its index in the list is the row on screen. The pointer holds only until the tree changes.
struct Row {
    const TreeItem *item;
    int depth;
};

// Parents come before their children: A with child B, followed by C, gives A, B, C at depths 0, 1,
// 0.
void rows_of(const std::vector<TreeItem *> &items, int depth, std::vector<Row> &out)
{
    for (const TreeItem *i : items) {
        out.push_back({i, depth});
        rows_of(i->children, depth + 1, out);
    }
}

std::vector<Row> rows(const Window &tree)
{
    std::vector<Row> out;
    rows_of(tree.roots, 0, out);
    return out;
}

void copy_text(const std::string &text, TVITEMA &item)
{
    if (!item.pszText || item.cchTextMax <= 0)
        return;
    // cchTextMax includes the null: a buffer of 4 gets "Fol" from "Folder".
    size_t n = std::min(text.size(), static_cast<size_t>(item.cchTextMax - 1));
    memcpy(item.pszText, text.data(), n);
    item.pszText[n] = '\0';
}

void set_fields(TreeItem &item, const TVITEMA &from)
{
    if (from.mask & TVIF_TEXT)
        item.text = from.pszText ? from.pszText : "";
    if (from.mask & TVIF_PARAM)
        item.data = from.lParam;
    // Bits outside the mask stay: state 0x1002 with new state 0x2000 and mask 0xF000 becomes
    // 0x2002.
    if (from.mask & TVIF_STATE)
        item.state = (item.state & ~from.stateMask) | (from.state & from.stateMask);
}

HTREEITEM next_of(Window &tree, TreeItem *item, int step)
{
    std::vector<TreeItem *> &list = siblings(tree, item->parent);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == item) {
            // Signed, so a step back from the first item gives -1 and thus null instead of
            // wrapping round.
            long at = static_cast<long>(i) + step;
            return at >= 0 && at < static_cast<long>(list.size()) ? list[at]->handle : nullptr;
        }
    return nullptr;
}

} // namespace

LRESULT tree_message(Window &tree, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case TVM_INSERTITEMA: {
        const auto *insert = reinterpret_cast<const TVINSERTSTRUCTA *>(lParam);
        if (!insert)
            return 0;
        TreeItem *parent = nullptr;
        // Also sets `parent`. An unknown parent refuses the insertion, while null or TVI_ROOT
        // means the top level.
        if (insert->hParent && insert->hParent != TVI_ROOT && !(parent = item_of(tree, insert->hParent)))
            return 0;
        auto item = std::make_unique<TreeItem>();
        // Shared by all trees and only counted up, from 0x1008 on, so a handle of one tree or of a
        // deleted item does not match another item.
        static uintptr_t next = 0x1000;
        item->handle = reinterpret_cast<HTREEITEM>(next += 8);
        item->parent = parent;
        // Set before set_fields, so the state given with the insertion can replace this first
        // state image.
        if (tree.style & TVS_CHECKBOXES)
            item->state = INDEXTOSTATEIMAGEMASK(1);
        set_fields(*item, insert->item);
        std::vector<TreeItem *> &list = siblings(tree, parent);
        // Stays at the end unless TVI_FIRST or a sibling's handle says otherwise; an unknown
        // handle appends.
        auto at = list.end();
        if (insert->hInsertAfter == TVI_FIRST) {
            at = list.begin();
        } else if (insert->hInsertAfter != TVI_LAST) {
            for (auto it = list.begin(); it != list.end(); ++it)
                if ((*it)->handle == insert->hInsertAfter)
                    at = it + 1;
        }
        list.insert(at, item.get());
        // Read before the move below, which leaves `item` null. The list's plain pointer stays
        // valid, as the object itself does not move.
        HTREEITEM handle = item->handle;
        tree.items[handle] = std::move(item);
        return reinterpret_cast<LRESULT>(handle);
    }
    case TVM_DELETEITEM: {
        auto handle = reinterpret_cast<HTREEITEM>(lParam);
        // A null handle empties the tree just as TVI_ROOT does. The lists are cleared along with
        // the map that owns their items.
        if (!handle || handle == TVI_ROOT) {
            tree.items.clear();
            tree.roots.clear();
            tree.selected = nullptr;
            return TRUE;
        }
        TreeItem *item = item_of(tree, handle);
        if (!item)
            return FALSE;
        remove(tree, item);
        return TRUE;
    }
    case TVM_GETITEMA: {
        auto *out = reinterpret_cast<TVITEMA *>(lParam);
        TreeItem *item = out ? item_of(tree, out->hItem) : nullptr;
        if (!item)
            return FALSE;
        if (out->mask & TVIF_TEXT)
            copy_text(item->text, *out);
        if (out->mask & TVIF_PARAM)
            out->lParam = item->data;
        // The caller gets only the state bits it asked for in stateMask.
        if (out->mask & TVIF_STATE)
            out->state = item->state & out->stateMask;
        if (out->mask & TVIF_CHILDREN)
            out->cChildren = item->children.empty() ? 0 : 1;
        return TRUE;
    }
    case TVM_SETITEMA: {
        const auto *in = reinterpret_cast<const TVITEMA *>(lParam);
        TreeItem *item = in ? item_of(tree, in->hItem) : nullptr;
        if (!item)
            return FALSE;
        TVITEMA fields = *in;
        // The selection moves only through TVM_SELECTITEM.
        fields.stateMask &= ~static_cast<UINT>(TVIS_SELECTED);
        set_fields(*item, fields);
        return TRUE;
    }
    case TVM_GETNEXTITEM: {
        auto handle = reinterpret_cast<HTREEITEM>(lParam);
        TreeItem *item = handle ? item_of(tree, handle) : nullptr;
        switch (wParam) {
        case TVGN_ROOT:
            return tree.roots.empty() ? 0 : reinterpret_cast<LRESULT>(tree.roots.front()->handle);
        case TVGN_CARET:
            return reinterpret_cast<LRESULT>(tree.selected);
        case TVGN_CHILD: {
            const std::vector<TreeItem *> &list = item ? item->children : tree.roots;
            // `item` is null for a null handle, TVI_ROOT and an unknown handle alike. The first
            // two mean the top level; only the last one fails.
            if (handle && handle != TVI_ROOT && !item)
                return 0;
            return list.empty() ? 0 : reinterpret_cast<LRESULT>(list.front()->handle);
        }
        case TVGN_NEXT:
            return item ? reinterpret_cast<LRESULT>(next_of(tree, item, 1)) : 0;
        case TVGN_PREVIOUS:
            return item ? reinterpret_cast<LRESULT>(next_of(tree, item, -1)) : 0;
        case TVGN_PARENT:
            return item && item->parent ? reinterpret_cast<LRESULT>(item->parent->handle) : 0;
        }
        return 0;
    }
    case TVM_HITTEST: {
        auto *info = reinterpret_cast<TVHITTESTINFO *>(lParam);
        if (!info)
            return 0;
        info->flags = TVHT_NOWHERE;
        info->hItem = nullptr;
        // Negative y is handled apart because division rounds toward zero: -5 / 16 is 0 and would
        // hit the first row.
        LONG row = info->pt.y >= 0 ? info->pt.y / kRow : -1;
        std::vector<Row> all = rows(tree);
        if (row < 0 || row >= static_cast<LONG>(all.size()))
            return 0;
        const Row &r = all[static_cast<size_t>(row)];
        info->hItem = r.item->handle;
        LONG x = info->pt.x, start = r.depth * kIndent;
        LONG label = start + (shows_box(tree, *r.item) ? kBox : 0);
        // Text width is estimated at 7 pixels a byte plus 4. At depth 1 with a box and the text
        // "Name", the box starts at 19, the label at 35 and the area to its right at 67.
        LONG end = label + kCharWidth * static_cast<LONG>(r.item->text.size()) + 4;
        if (x < start)
            info->flags = TVHT_ONITEMINDENT;
        else if (x < label)
            info->flags = TVHT_ONITEMSTATEICON;
        else if (x < end)
            info->flags = TVHT_ONITEMLABEL;
        else
            info->flags = TVHT_ONITEMRIGHT;
        // The whole row counts as a hit: the item is returned for its indent and the space to its
        // right too, and the flags tell the parts apart.
        return reinterpret_cast<LRESULT>(info->hItem);
    }
    case TVM_GETCOUNT:
        return static_cast<LRESULT>(tree.items.size());
    case TVM_EXPAND:
        // Changes nothing, as items are always shown expanded; it only tells whether the item
        // exists.
        return item_of(tree, reinterpret_cast<HTREEITEM>(lParam)) ? TRUE : FALSE;
    }
    return 0;
}

// The reverse of TVM_HITTEST, moved by the tree's own position: row 2 has its centre 40 pixels
// below the tree's top. The point is the middle of the check box, or 2 pixels into the label,
// which hits even an empty label. False for an unknown item, or when a box is asked for and the
// item shows none.
bool tree_item_box(const Window &tree, HTREEITEM handle, POINT &centre, bool box)
{
    std::vector<Row> all = rows(tree);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].item->handle != handle)
            continue;
        const TreeItem &item = *all[i].item;
        LONG start = all[i].depth * kIndent;
        LONG label = start + (shows_box(tree, item) ? kBox : 0);
        centre.x = tree.rect.left + (box ? start + kBox / 2 : label + 2);
        centre.y = tree.rect.top + static_cast<LONG>(i) * kRow + kRow / 2;
        return !box || shows_box(tree, item);
    }
    return false;
}

// A null handle clears the selection. Selecting what is already selected succeeds without a
// notice.
BOOL select_tree_item(HWND treeWindow, HTREEITEM handle, UINT action)
{
    NMTREEVIEWA notice{};
    HWND dialog;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *tree = find_window(treeWindow);
        if (!tree || (handle && !item_of(*tree, handle)))
            return FALSE;
        if (tree->selected == handle)
            return TRUE;
        dialog = tree->parent;
        notice.hdr = NMHDR{treeWindow, static_cast<UINT_PTR>(tree->id), TVN_SELCHANGING};
        notice.action = action;
        // Text is not supplied, and the mask says so; a null handle gives zero state and data.
        auto fill = [&](HTREEITEM h, TVITEMA &out) {
            TreeItem *i = h ? item_of(*tree, h) : nullptr;
            out.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
            out.hItem = h;
            out.state = i ? i->state : 0;
            out.lParam = i ? i->data : 0;
        };
        fill(tree->selected, notice.itemOld);
        fill(handle, notice.itemNew);
    }
    // The lock is released here because the dialog's handler may call functions that take it. A
    // nonzero answer vetoes the change.
    if (call_dialog(dialog, WM_NOTIFY, notice.hdr.idFrom, reinterpret_cast<LPARAM>(&notice)) != 0)
        return FALSE;
    std::lock_guard<std::mutex> hold(uiLock());
    // The handler may have removed the tree, so it is looked up again.
    Window *tree = find_window(treeWindow);
    if (!tree)
        return FALSE;
    // Uses the selection as it is now, which the handler may have changed since the notice was
    // filled.
    if (TreeItem *old = item_of(*tree, tree->selected))
        old->state &= ~static_cast<UINT>(TVIS_SELECTED);
    TreeItem *now = handle ? item_of(*tree, handle) : nullptr;
    if (handle && !now)
        return FALSE;
    if (now)
        now->state |= TVIS_SELECTED;
    tree->selected = handle;
    return TRUE;
}

} // namespace qvwin::ui
