#include "tests/support/dialog_template.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool Ok() const { return ok_; }
    void Align() { pos_ = (pos_ + 3) & ~size_t(3); }
    template <class T>
    T Read()
    {
        T v{};
        if (pos_ + sizeof v > size_) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, data_ + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string ReadString()
    {
        std::string s;
        for (WORD c = Read<WORD>(); ok_ && c != 0; c = Read<WORD>())
            s += c < 128 ? char(c) : '?';
        return s;
    }
    NameOrOrdinal ReadNameOrOrdinal()
    {
        NameOrOrdinal n;
        const WORD first = Read<WORD>();
        if (first == 0xFFFF) {
            n.ordinal = true;
            n.number = Read<WORD>();
        } else if (first != 0) {
            n.name += first < 128 ? char(first) : '?';
            n.name += ReadString();
        }
        return n;
    }

private:
    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

DialogTemplate ReadTemplate(HMODULE module, int id)
{
    DialogTemplate t;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const auto* data = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
    if (!data)
        return t;
    TemplateReader r(data, SizeofResource(module, found));
    t.style = r.Read<DWORD>();
    if (LOWORD(t.style) == 1 && HIWORD(t.style) == 0xFFFF) {
        t.extended = true;
        return t;
    }
    t.exStyle = r.Read<DWORD>();
    const WORD count = r.Read<WORD>();
    t.x = r.Read<short>();
    t.y = r.Read<short>();
    t.cx = r.Read<short>();
    t.cy = r.Read<short>();
    t.menu = r.ReadNameOrOrdinal();
    t.windowClass = r.ReadNameOrOrdinal();
    t.caption = r.ReadString();
    if (t.style & DS_SETFONT) {
        t.pointSize = r.Read<WORD>();
        t.face = r.ReadString();
    }
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        r.Align();
        TemplateItem item{};
        item.style = r.Read<DWORD>();
        item.exStyle = r.Read<DWORD>();
        item.x = r.Read<short>();
        item.y = r.Read<short>();
        item.cx = r.Read<short>();
        item.cy = r.Read<short>();
        item.id = r.Read<WORD>();
        item.windowClass = r.ReadNameOrOrdinal();
        item.text = r.ReadNameOrOrdinal();
        item.extraBytes = r.Read<WORD>();
        for (WORD b = 0; b < item.extraBytes; ++b)
            r.Read<BYTE>();
        if (r.Ok())
            t.items.push_back(item);
    }
    t.complete = r.Ok() && t.items.size() == count;
    return t;
}

std::string ClassName(const NameOrOrdinal& c)
{
    if (!c.ordinal)
        return c.name;
    switch (c.number) {
    case 0x80: return "Button";
    case 0x81: return "Edit";
    case 0x82: return "Static";
    case 0x83: return "ListBox";
    case 0x84: return "ScrollBar";
    case 0x85: return "ComboBox";
    default: return "atom " + std::to_string(c.number);
    }
}

void ExpectTemplate(const DialogTemplate& t, const ExpectedDialog& d, const std::vector<ExpectedItem>& items)
{
    ASSERT_FALSE(t.extended) << "a plain DLGTEMPLATE";
    EXPECT_TRUE(t.complete) << "every item lies inside the resource";
    EXPECT_EQ(d.caption, t.caption);
    EXPECT_EQ(d.style | DS_SETFONT, t.style) << std::hex << (t.style ^ (d.style | DS_SETFONT));
    EXPECT_EQ(0u, t.exStyle);
    EXPECT_EQ(d.x, t.x);
    EXPECT_EQ(d.y, t.y);
    EXPECT_EQ(d.cx, t.cx);
    EXPECT_EQ(d.cy, t.cy);
    EXPECT_TRUE(!t.menu.ordinal && t.menu.name.empty()) << "no menu";
    EXPECT_TRUE(!t.windowClass.ordinal && t.windowClass.name.empty()) << "no class of its own";
    EXPECT_EQ(8, t.pointSize);
    EXPECT_EQ("MS Sans Serif", t.face);
    ASSERT_EQ(items.size(), t.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const ExpectedItem& e = items[i];
        const TemplateItem& a = t.items[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + e.label);
        EXPECT_EQ(e.id, a.id);
        EXPECT_EQ(0, _stricmp(e.windowClass, ClassName(a.windowClass).c_str()))
            << e.windowClass << " expected, " << ClassName(a.windowClass) << " seen";
        if (e.text) {
            EXPECT_FALSE(a.text.ordinal) << "ordinal " << a.text.number;
            EXPECT_EQ(e.text, a.text.name);
        } else {
            EXPECT_TRUE(a.text.ordinal);
            EXPECT_EQ(e.picture, a.text.number);
        }
        EXPECT_EQ(e.x, a.x);
        EXPECT_EQ(e.y, a.y);
        EXPECT_EQ(e.cx, a.cx);
        EXPECT_EQ(e.cy, a.cy);
        EXPECT_EQ(WS_CHILD | WS_VISIBLE | e.style, a.style)
            << std::hex << "styles differ by 0x" << ((WS_CHILD | WS_VISIBLE | e.style) ^ a.style);
        EXPECT_EQ(0u, a.exStyle);
        EXPECT_EQ(0, a.extraBytes);
    }
}
