// The tree view: items in order under their parents, their text, data and
// state, check-box state images, hit tests by row, and a selection its
// dialog may refuse.
#include "ui_fixture.h"

#include <gtest/gtest.h>

namespace ui_tree_test
{
namespace
{

using namespace uifixture;

// Builds items in a dialog's kTree control and reads them back by handle; add, text_of and
// state_of wrap the structures that the tree messages take. Each test opens a DialogThread of its
// own, so it starts with a tree it fills itself. The dialog's side of the talk shows in record(),
// which also carries the refuseSelection switch that decides its answer to a selection. That
// record is shared, so a test empties it before the steps it wants to compare.
HTREEITEM add(HWND tree, HTREEITEM parent, const char *text, LPARAM data = 0, HTREEITEM after = TVI_LAST)
{
    TVINSERTSTRUCTA in{};
    in.hParent = parent;
    in.hInsertAfter = after;
    in.item.mask = TVIF_TEXT | TVIF_PARAM;
    in.item.pszText = const_cast<char *>(text);
    in.item.lParam = data;
    return TreeView_InsertItem(tree, &in);
}

std::string text_of(HWND tree, HTREEITEM item, int room = 64)
{
    char buffer[64];
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = buffer;
    tv.cchTextMax = room;
    return TreeView_GetItem(tree, &tv) ? buffer : "<none>";
}

// The mask 0xFFFF asks for the flag bits together with the state image number, which sits in bits
// 12 to 15. Callers mask out the part they compare.
UINT state_of(HWND tree, HTREEITEM item)
{
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_STATE;
    tv.hItem = item;
    tv.stateMask = 0xFFFF;
    TreeView_GetItem(tree, &tv);
    return tv.state;
}

TEST(UiTree, ItemsKeepTheirOrderTextDataAndState)
{
    DialogThread t;
    HWND tree = GetDlgItem(t.dialog(), kTree);
    HTREEITEM a = add(tree, TVI_ROOT, "a", 1);
    HTREEITEM c = add(tree, TVI_ROOT, "c", 3);
    // The items are made out of order on purpose: TVI_FIRST puts this one before a and c, and b
    // goes straight after a, ahead of c.
    HTREEITEM first = add(tree, TVI_ROOT, "first", 0, TVI_FIRST);
    HTREEITEM b = add(tree, TVI_ROOT, "b", 2, a);
    HTREEITEM child = add(tree, a, "child of a", 11);
    ASSERT_TRUE(a && b && c && first && child);
    EXPECT_EQ(TreeView_GetRoot(tree), first);
    std::string order;
    // Going from sibling to sibling stays on the top level, so the child of a is not in the
    // string.
    for (HTREEITEM i = TreeView_GetRoot(tree); i; i = TreeView_GetNextSibling(tree, i))
        order += text_of(tree, i) + " ";
    EXPECT_EQ(order, "first a b c ");
    EXPECT_EQ(TreeView_GetChild(tree, a), child);
    EXPECT_EQ(TreeView_GetParent(tree, child), a);
    EXPECT_EQ(TreeView_GetParent(tree, a), nullptr);
    // Room for 6 holds five characters and the closing zero, so "child of a" is cut to "child".
    EXPECT_EQ(text_of(tree, child, 6), "child");

    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM | TVIF_TEXT;
    tv.hItem = b;
    tv.stateMask = TVIS_BOLD;
    tv.state = TVIS_BOLD | TVIS_EXPANDED; // only the masked bit is taken
    tv.lParam = 22;
    tv.pszText = const_cast<char *>("B");
    ASSERT_TRUE(TreeView_SetItem(tree, &tv));
    // Comparing the whole state, not just the bold bit, shows that TVIS_EXPANDED was left out.
    EXPECT_EQ(state_of(tree, b), static_cast<UINT>(TVIS_BOLD));
    EXPECT_EQ(text_of(tree, b), "B");
    TVITEMA data{};
    data.mask = TVIF_HANDLE | TVIF_PARAM;
    data.hItem = b;
    ASSERT_TRUE(TreeView_GetItem(tree, &data));
    EXPECT_EQ(data.lParam, 22);

    // The count covers all levels: four top items and one child make 5, and deleting a takes two
    // of them away.
    EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 5);
    EXPECT_TRUE(TreeView_DeleteItem(tree, a)); // with its child
    EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 3);
    // The stale handles are used knowingly from here on: reading, deleting again and inserting
    // below them must all fail.
    EXPECT_EQ(text_of(tree, child), "<none>");
    EXPECT_FALSE(TreeView_DeleteItem(tree, a));
    EXPECT_EQ(add(tree, a, "orphan"), nullptr);
    EXPECT_TRUE(TreeView_DeleteAllItems(tree));
    EXPECT_EQ(TreeView_GetRoot(tree), nullptr);
}

TEST(UiTree, CheckBoxesAndHitTestsFollowTheRows)
{
    DialogThread t;
    HWND tree = GetDlgItem(t.dialog(), kTree);
    HTREEITEM before = add(tree, TVI_ROOT, "made before");
    EXPECT_EQ(state_of(tree, before) & TVIS_STATEIMAGEMASK, 0u);
    SetWindowLongPtrA(tree, GWL_STYLE, GetWindowLongPtrA(tree, GWL_STYLE) | TVS_CHECKBOXES);
    // The macro takes the state image number less one, so image 1 reads as 0. An item without an
    // image would wrap to a huge value, so 0 proves that the older item got its box too.
    EXPECT_EQ(TreeView_GetCheckState(tree, before), 0u); // clear box
    HTREEITEM after = add(tree, before, "made after");
    EXPECT_EQ(state_of(tree, after) & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));

    // The first row covers y 0 to 15, with its box at x 0 to 15 and its label from 16. The second
    // is one level deeper, so its indent is x 0 to 18, its box 19 to 34 and its label starts at
    // 35. The point at y 40 falls in a third row, which no item fills.
    struct Case {
        POINT at;
        HTREEITEM item;
        UINT flags;
    };
    // Rows of 16 pixels; a level indents 19; the box is 16 wide.
    const Case cases[] = {
        {{3, 3}, before, TVHT_ONITEMSTATEICON},  {{20, 3}, before, TVHT_ONITEMLABEL},
        {{400, 3}, before, TVHT_ONITEMRIGHT},    {{5, 20}, after, TVHT_ONITEMINDENT},
        {{25, 20}, after, TVHT_ONITEMSTATEICON}, {{40, 20}, after, TVHT_ONITEMLABEL},
        {{5, 40}, nullptr, TVHT_NOWHERE},
    };
    for (const Case &k : cases) {
        TVHITTESTINFO hit{};
        hit.pt = k.at;
        EXPECT_EQ(TreeView_HitTest(tree, &hit), k.item) << k.at.x << "," << k.at.y;
        EXPECT_EQ(hit.flags, k.flags) << k.at.x << "," << k.at.y;
    }
}

TEST(UiTree, TheDialogMayRefuseASelection)
{
    DialogThread t;
    HWND tree = GetDlgItem(t.dialog(), kTree);
    HTREEITEM a = add(tree, TVI_ROOT, "a");
    HTREEITEM b = add(tree, TVI_ROOT, "b");
    // Drops what the dialog recorded while it was made, so that the comparison below sees the
    // selection's notices alone.
    record().take();
    record().refuseSelection = false;
    EXPECT_TRUE(TreeView_SelectItem(tree, a));
    EXPECT_EQ(TreeView_GetNextItem(tree, nullptr, TVGN_CARET), a);
    EXPECT_EQ(state_of(tree, a) & TVIS_SELECTED, static_cast<UINT>(TVIS_SELECTED));
    record().refuseSelection = true;
    EXPECT_FALSE(TreeView_SelectItem(tree, b));
    EXPECT_EQ(TreeView_GetNextItem(tree, nullptr, TVGN_CARET), a);
    EXPECT_EQ(state_of(tree, b) & TVIS_SELECTED, 0u);
    // The switch lives in the shared record, so it is put back before another dialog can meet it.
    record().refuseSelection = false;
    // Notification codes are unsigned numbers counted down from zero; the cast writes this one as
    // the negative number it stands for.
    std::string changing =
        "notify " + std::to_string(kTree) + " " + std::to_string(static_cast<int>(TVN_SELCHANGING));
    // One notice belongs to the accepted selection of a, the other to the refused selection of b.
    EXPECT_EQ(record().take(), (std::vector<std::string>{changing, changing}));
    // Setting the item does not move the selection.
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_STATE;
    tv.hItem = b;
    tv.stateMask = TVIS_SELECTED;
    tv.state = TVIS_SELECTED;
    TreeView_SetItem(tree, &tv);
    EXPECT_EQ(state_of(tree, b) & TVIS_SELECTED, 0u);
}

} // namespace
} // namespace ui_tree_test
