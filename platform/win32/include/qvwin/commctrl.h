// Common controls: the tree view (check-box state images, bold items, item
// data, hit tests and the notifications its parent gets).
#pragma once

#include "qvwin/winuser.h"

// Defines the messages, flags and records through which a program drives a tree view, with inline
// wrappers that send them. Each wrapper ends in a single SendMessageA call, so the items live in
// the control and no state is kept here. Callers name items by HTREEITEM handles, which come from
// insertion, relation queries or hit tests. Item data travels in TVITEMA, and the parent hears of
// selection changes through NMTREEVIEWA.
typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_STANDARD_CLASSES 0x00004000

// FALSE with ERROR_INVALID_PARAMETER for a record of the wrong size.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *init);

#define WC_TREEVIEWA "SysTreeView32"

typedef struct _TREEITEM *HTREEITEM;

// The TVI_ values are sentinels, not pointers to items: the negative number widens to the top of
// the address range, 0xFFFF0000 for the root in 32 bits. Never dereference them.
#define TVI_ROOT ((HTREEITEM)(ULONG_PTR)-0x10000)
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)

#define TVS_HASBUTTONS 0x0001
#define TVS_HASLINES 0x0002
#define TVS_LINESATROOT 0x0004
#define TVS_SHOWSELALWAYS 0x0020
#define TVS_CHECKBOXES 0x0100

#define TVIF_TEXT 0x0001
#define TVIF_PARAM 0x0004
#define TVIF_STATE 0x0008
#define TVIF_HANDLE 0x0010
#define TVIF_CHILDREN 0x0040

#define TVIS_SELECTED 0x0002
#define TVIS_BOLD 0x0010
#define TVIS_EXPANDED 0x0020
// Bits 12 to 15 hold the state image index, apart from the TVIS_ flags below them; checked is 2 <<
// 12 = 0x2000.
#define TVIS_STATEIMAGEMASK 0xF000
// State image 0: no check box; 1: clear; 2: checked.
#define INDEXTOSTATEIMAGEMASK(i) ((UINT)(i) << 12)

// The TVIF_ bits in mask say which fields count, and stateMask does the same for the bits of
// state. To read text, the caller supplies the buffer in pszText and its size in cchTextMax.
typedef struct tagTVITEMA {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
} TVITEMA, *LPTVITEMA;

typedef struct tagTVINSERTSTRUCTA {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEMA item;
} TVINSERTSTRUCTA, *LPTVINSERTSTRUCTA;

#define TVHT_NOWHERE 0x0001
#define TVHT_ONITEMICON 0x0002
#define TVHT_ONITEMLABEL 0x0004
#define TVHT_ONITEMINDENT 0x0008
#define TVHT_ONITEMRIGHT 0x0020
#define TVHT_ONITEMSTATEICON 0x0040
// Equals 0x46; the indent and the space right of the label are left out, so a hit there does not
// count as on the item.
#define TVHT_ONITEM (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON)

// The caller fills pt; the hit test writes flags and hItem.
typedef struct tagTVHITTESTINFO {
    POINT pt; // client coordinates of the tree
    UINT flags;
    HTREEITEM hItem;
} TVHITTESTINFO, *LPTVHITTESTINFO;

#define TVGN_ROOT 0x0000
#define TVGN_NEXT 0x0001
#define TVGN_PREVIOUS 0x0002
#define TVGN_PARENT 0x0003
#define TVGN_CHILD 0x0004
#define TVGN_CARET 0x0009

#define TVE_EXPAND 0x0002

#define TV_FIRST 0x1100
#define TVM_INSERTITEMA (TV_FIRST + 0)
#define TVM_DELETEITEM (TV_FIRST + 1)
#define TVM_EXPAND (TV_FIRST + 2)
#define TVM_GETCOUNT (TV_FIRST + 5)
#define TVM_SELECTITEM (TV_FIRST + 11)
#define TVM_GETITEMA (TV_FIRST + 12)
#define TVM_SETITEMA (TV_FIRST + 13)
#define TVM_GETNEXTITEM (TV_FIRST + 10)
#define TVM_HITTEST (TV_FIRST + 17)

// Sent to the parent before the selection moves; a non-zero result (the
// dialog's DWLP_MSGRESULT) keeps it where it is.
#define TVN_FIRST (0U - 400U)
// Unsigned arithmetic wraps below zero: 0U - 400U is 0xFFFFFE70, so this code is 0xFFFFFE6F.
#define TVN_SELCHANGINGA (TVN_FIRST - 1)
#define TVN_SELCHANGING TVN_SELCHANGINGA

typedef struct tagNMTREEVIEWA {
    // Must stay first, so that the NMHDR pointer a WM_NOTIFY handler receives can be cast to this
    // record.
    NMHDR hdr;
    UINT action;
    TVITEMA itemOld;
    TVITEMA itemNew;
    POINT ptDrag;
} NMTREEVIEWA, *LPNMTREEVIEWA;

#define TVC_UNKNOWN 0x0000
#define TVC_BYMOUSE 0x0001

// The neutral names of a program built without UNICODE.
#define TVITEM TVITEMA
#define TVINSERTSTRUCT TVINSERTSTRUCTA
#define NMTREEVIEW NMTREEVIEWA
#define TVM_INSERTITEM TVM_INSERTITEMA
#define TVM_GETITEM TVM_GETITEMA
#define TVM_SETITEM TVM_SETITEMA

inline HTREEITEM TreeView_InsertItem(HWND tree, const TVINSERTSTRUCTA *insert)
{
    return (HTREEITEM)SendMessageA(tree, TVM_INSERTITEMA, 0, (LPARAM)insert);
}
inline BOOL TreeView_DeleteItem(HWND tree, HTREEITEM item)
{
    return (BOOL)SendMessageA(tree, TVM_DELETEITEM, 0, (LPARAM)item);
}
inline BOOL TreeView_DeleteAllItems(HWND tree)
{
    // Deleting the root sentinel removes every item.
    return TreeView_DeleteItem(tree, TVI_ROOT);
}
inline BOOL TreeView_GetItem(HWND tree, TVITEMA *item)
{
    return (BOOL)SendMessageA(tree, TVM_GETITEMA, 0, (LPARAM)item);
}
inline BOOL TreeView_SetItem(HWND tree, const TVITEMA *item)
{
    return (BOOL)SendMessageA(tree, TVM_SETITEMA, 0, (LPARAM)item);
}
inline HTREEITEM TreeView_HitTest(HWND tree, TVHITTESTINFO *info)
{
    return (HTREEITEM)SendMessageA(tree, TVM_HITTEST, 0, (LPARAM)info);
}
inline HTREEITEM TreeView_GetNextItem(HWND tree, HTREEITEM item, UINT code)
{
    return (HTREEITEM)SendMessageA(tree, TVM_GETNEXTITEM, code, (LPARAM)item);
}
inline HTREEITEM TreeView_GetChild(HWND tree, HTREEITEM item)
{
    return TreeView_GetNextItem(tree, item, TVGN_CHILD);
}
inline HTREEITEM TreeView_GetNextSibling(HWND tree, HTREEITEM item)
{
    return TreeView_GetNextItem(tree, item, TVGN_NEXT);
}
inline HTREEITEM TreeView_GetParent(HWND tree, HTREEITEM item)
{
    return TreeView_GetNextItem(tree, item, TVGN_PARENT);
}
inline HTREEITEM TreeView_GetRoot(HWND tree)
{
    // TVGN_ROOT asks for the first top-level item, so no starting item is needed.
    return TreeView_GetNextItem(tree, nullptr, TVGN_ROOT);
}
inline BOOL TreeView_Expand(HWND tree, HTREEITEM item, UINT code)
{
    return (BOOL)SendMessageA(tree, TVM_EXPAND, code, (LPARAM)item);
}
inline BOOL TreeView_SelectItem(HWND tree, HTREEITEM item)
{
    // TVGN_CARET makes the item the selection, which the parent can refuse through
    // TVN_SELCHANGING.
    return (BOOL)SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, (LPARAM)item);
}
// The state image index of an item: 0 none, 1 clear, 2 checked.
inline UINT TreeView_GetCheckState(HWND tree, HTREEITEM item)
{
    TVITEMA tv{};
    tv.mask = TVIF_HANDLE | TVIF_STATE;
    tv.hItem = item;
    tv.stateMask = TVIS_STATEIMAGEMASK;
    TreeView_GetItem(tree, &tv);
    // The shift drops the flags below bit 12, and subtracting 1 turns checked (0x2000) into 1 and
    // clear (0x1000) into 0. An item without a state image gives 0 - 1, which wraps to 0xFFFFFFFF,
    // so compare with 1 rather than testing for non-zero.
    return ((tv.state >> 12) - 1);
}
