// Dialog templates as a module's resources hold them (a plain DLGTEMPLATE and
// its items, read word by word), and the check of one against what a test
// expects of it item by item. Runtime windows do not show the template: the
// platform changes styles as it creates them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

/// A name or a resource ordinal, as dialog templates store them.
struct NameOrOrdinal {
    bool ordinal = false;
    WORD number = 0;
    std::string name;  ///< narrow copy; only 7-bit text is expected
};

struct TemplateItem {
    DWORD style, exStyle;
    short x, y, cx, cy;
    WORD id;
    NameOrOrdinal windowClass;
    NameOrOrdinal text;
    WORD extraBytes;
};

struct DialogTemplate {
    bool extended = false;
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu, windowClass;
    std::string caption;
    WORD pointSize = 0;
    std::string face;
    std::vector<TemplateItem> items;
    bool complete = false;  ///< every item read inside the resource
};

/// Dialog template `id` of `module`. Without such a resource: an empty template
/// (complete false, no items). An extended template (DLGTEMPLATEEX) is not
/// read: only `extended` is set.
DialogTemplate ReadTemplate(HMODULE module, int id);

/// The class an item's window gets: the predefined atoms by their names.
std::string ClassName(const NameOrOrdinal& c);

struct ExpectedItem {
    const char* label;
    WORD id;
    const char* windowClass;  ///< compared without case, as the platform does
    const char* text;         ///< null: the text is the resource number `picture`
    WORD picture;
    short x, y, cx, cy;
    DWORD style;  ///< besides WS_CHILD | WS_VISIBLE
};

struct ExpectedDialog {
    const char* caption;
    short x, y, cx, cy;
    DWORD style;  ///< besides DS_SETFONT
};

/// Checks (with GoogleTest's EXPECT and ASSERT) that `t` is a plain template
/// with dialog `d`'s caption, place, size and styles, 8-point "MS Sans Serif",
/// no menu, no class of its own, and exactly `items` in their order.
void ExpectTemplate(const DialogTemplate& t, const ExpectedDialog& d, const std::vector<ExpectedItem>& items);

/// The id of an item that the dialog never asks for (-1 in the template).
constexpr WORD kNoId = 0xFFFF;
/// The style a label statement adds.
constexpr DWORD kLabel = WS_GROUP;
