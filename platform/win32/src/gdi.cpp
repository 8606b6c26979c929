// Icons, bitmaps, brushes and device contexts that record what is drawn on
// them. Every object lives in one table under one lock; a handle that is
// not in the table is refused, never followed.
#include "gdi_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace qvwin::gdi
{
namespace
{

// Keeps drawing objects in a map from handle value to object and draws by appending lines of text
// to a device context. The makers add objects, the drawing calls look up context, icon and brush
// by handle and kind, and take_record hands back the lines and drops the context. One mutex guards
// the map, the objects in it and the stock brush cache. It is not recursive, so a function that
// takes it must not call another that does.
struct Object {
    enum Kind { icon, bitmap, brush, dc } kind;
    explicit Object(Kind k, Picture p = {}) : kind(k), picture(std::move(p)) {}
    Picture picture;                // icons and bitmaps
    COLORREF colour = 0;            // brushes
    bool stock = false;             // stock brushes are never deleted
    std::vector<std::string> lines; // contexts
};

// Owns the objects; a handle is just the key. stockBrushes maps a stock index to the handle
// already made for it, and next rises with each add, so a deleted object's handle is not given out
// again.
struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::unique_ptr<Object>> objects;
    uintptr_t next = 0x30000;
    std::map<int, uintptr_t> stockBrushes;
};

Table &table()
{
    static auto *t = new Table; // used by threads still running at exit
    return *t;
}

// Caller holds the lock.
uintptr_t add(std::unique_ptr<Object> o)
{
    Table &t = table();
    uintptr_t h = t.next;
    t.next += 4;
    t.objects[h] = std::move(o);
    return h;
}

// Caller holds the lock.
Object *find(const void *handle, Object::Kind kind)
{
    auto it = table().objects.find(reinterpret_cast<uintptr_t>(handle));
    return it != table().objects.end() && it->second->kind == kind ? it->second.get() : nullptr;
}

// A COLORREF holds red in its low byte, so the bytes are printed from low to high to read as red,
// green, blue: RGB(255, 128, 0) is 0x000080FF and becomes "0xFF8000".
std::string hex(COLORREF c)
{
    char text[16];
    snprintf(text, sizeof text, "0x%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return text;
}

// Shared by FillRect and FrameRect, which differ in the verb. A white fill of a 16 by 16 square at
// the origin is recorded as "fill 0 0 16 16 0xFFFFFF". The brush's colour is written out at once,
// so the brush may be deleted afterwards.
int record_rect(HDC dc, const RECT *rect, HBRUSH brush, const char *verb)
{
    std::lock_guard<std::mutex> hold(table().lock);
    Object *d = find(dc, Object::dc);
    Object *b = find(brush, Object::brush);
    if (!d || !b || !rect) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    d->lines.push_back(std::string(verb) + " " + std::to_string(rect->left) + " " +
                       std::to_string(rect->top) + " " + std::to_string(rect->right) + " " +
                       std::to_string(rect->bottom) + " " + hex(b->colour));
    return 1;
}

BOOL info_of(const void *handle, Object::Kind kind, QvIconInfo *info)
{
    std::lock_guard<std::mutex> hold(table().lock);
    Object *o = find(handle, kind);
    if (!o || !info) {
        // A bad handle is reported first; the parameter error means the handle was good and info
        // was null.
        SetLastError(o ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    info->width = o->picture.width;
    info->height = o->picture.height;
    // Name and pixels are pointers into the object, not copies. They stay good until the icon or
    // bitmap is destroyed, which can happen once the lock is released.
    info->name = o->picture.name.c_str();
    info->pixels = o->picture.pixels.data();
    return TRUE;
}

} // namespace

HICON make_icon(Picture picture)
{
    // The object is built before the lock is taken, so the lock covers little more than the map
    // insertion.
    auto o = std::make_unique<Object>(Object(Object::icon, std::move(picture)));
    std::lock_guard<std::mutex> hold(table().lock);
    return reinterpret_cast<HICON>(add(std::move(o)));
}

HBITMAP make_bitmap(Picture picture)
{
    auto o = std::make_unique<Object>(Object(Object::bitmap, std::move(picture)));
    std::lock_guard<std::mutex> hold(table().lock);
    return reinterpret_cast<HBITMAP>(add(std::move(o)));
}

std::string icon_name(HICON icon)
{
    std::lock_guard<std::mutex> hold(table().lock);
    Object *o = find(icon, Object::icon);
    return o ? o->picture.name : "";
}

HDC recording_dc()
{
    auto o = std::make_unique<Object>(Object(Object::dc));
    std::lock_guard<std::mutex> hold(table().lock);
    return reinterpret_cast<HDC>(add(std::move(o)));
}

// Ends the life of a context from recording_dc. A second call with the same handle, or one with an
// unknown handle, gives an empty list, just as a context with no drawing does.
std::vector<std::string> take_record(HDC dc)
{
    std::lock_guard<std::mutex> hold(table().lock);
    Object *d = find(dc, Object::dc);
    if (!d)
        return {};
    // The lines must be moved out before the erase, which destroys the object that holds them.
    std::vector<std::string> lines = std::move(d->lines);
    table().objects.erase(reinterpret_cast<uintptr_t>(dc));
    return lines;
}

} // namespace qvwin::gdi

using namespace qvwin::gdi;

HGDIOBJ GetStockObject(int object)
{
    if (object != WHITE_BRUSH && object != BLACK_BRUSH)
        return nullptr;
    std::lock_guard<std::mutex> hold(table().lock);
    // Indexing creates a 0 entry on first use, and no handle is 0, so 0 means not made yet. The
    // reference stays valid across add, which changes a different map.
    uintptr_t &h = table().stockBrushes[object];
    if (!h) {
        auto o = std::make_unique<Object>(Object(Object::brush));
        o->colour = object == WHITE_BRUSH ? RGB(255, 255, 255) : RGB(0, 0, 0);
        o->stock = true;
        h = add(std::move(o));
    }
    return reinterpret_cast<HGDIOBJ>(h);
}

HBRUSH GetSysColorBrush(int index)
{
    // The menu and window backgrounds of the classic scheme: both white.
    return index == COLOR_WINDOW || index == COLOR_MENU
               ? reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))
               : nullptr;
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    auto o = std::make_unique<Object>(Object(Object::brush));
    o->colour = colour;
    std::lock_guard<std::mutex> hold(table().lock);
    return reinterpret_cast<HBRUSH>(add(std::move(o)));
}

// Handles bitmaps and brushes. Icons go through DestroyIcon and contexts through take_record, so
// both are refused here.
BOOL DeleteObject(HGDIOBJ object)
{
    std::lock_guard<std::mutex> hold(table().lock);
    auto it = table().objects.find(reinterpret_cast<uintptr_t>(object));
    if (it == table().objects.end() || it->second->kind == Object::dc || it->second->kind == Object::icon) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Deleting a stock brush reports success but keeps it, since stockBrushes would otherwise go
    // on handing out a handle with no object.
    if (!it->second->stock)
        table().objects.erase(it);
    return TRUE;
}

BOOL QvGetIconInfo(HICON icon, QvIconInfo *info)
{
    return info_of(icon, Object::icon, info);
}

BOOL QvGetBitmapInfo(HBITMAP bitmap, QvIconInfo *info)
{
    return info_of(bitmap, Object::bitmap, info);
}

BOOL DestroyIcon(HICON icon)
{
    std::lock_guard<std::mutex> hold(table().lock);
    if (!find(icon, Object::icon)) {
        SetLastError(ERROR_INVALID_ICON_HANDLE);
        return FALSE;
    }
    table().objects.erase(reinterpret_cast<uintptr_t>(icon));
    return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT)
{
    std::lock_guard<std::mutex> hold(table().lock);
    Object *d = find(dc, Object::dc);
    Object *i = find(icon, Object::icon);
    if (!d || !i) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A size of 0 draws the icon at its own.
    int w = cx ? cx : i->picture.width, h = cy ? cy : i->picture.height;
    // Records the size after defaulting, so a 32 by 32 icon drawn at 4, 2 with sizes of 0 gives
    // "icon 4 2 32 32" followed by its name.
    d->lines.push_back("icon " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                       std::to_string(h) + " " + i->picture.name);
    return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon)
{
    return DrawIconEx(dc, x, y, icon, 0, 0, 0, nullptr, DI_NORMAL);
}

int FillRect(HDC dc, const RECT *rect, HBRUSH brush)
{
    return record_rect(dc, rect, brush, "fill");
}

int FrameRect(HDC dc, const RECT *rect, HBRUSH brush)
{
    return record_rect(dc, rect, brush, "frame");
}
