// Tagged values: deep copies, clearing what is owned, references.
#include "qvcom/oaidl.h"

#include "counted_object.h"

#include <gtest/gtest.h>

#include <string>

namespace variant_test
{

using qvcomtest::CountedObject;

TEST(Variant, CopiesScalarsAndStringsDeeply)
{
    struct Case {
        VARTYPE vt;
        int32_t value;
    } cases[] = {{VT_I4, -7}, {VT_INT, 42}, {VT_UI4, 0x7FFFFFFF}};
    // The three types share the union's 32 bits, so each can be written and read back through
    // lVal.
    for (const Case &c : cases) {
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        a.vt = c.vt;
        a.lVal = c.value;
        ASSERT_EQ(VariantCopy(&b, &a), S_OK);
        EXPECT_EQ(b.vt, c.vt);
        EXPECT_EQ(b.lVal, c.value);
    }
    // The null inside the text shows that a copy goes by the string's stored length and not by its
    // terminator.
    const std::u16string text(u"x\0y", 3);
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocStringLen(text.data(), 3);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    ASSERT_EQ(b.vt, VT_BSTR);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::u16string(b.bstrVal, SysStringLen(b.bstrVal)), text);
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
    // Read after a was cleared: the copy must not depend on the original's string.
    EXPECT_EQ(std::u16string(b.bstrVal, SysStringLen(b.bstrVal)), text);
    // Copying into a value that owns a string frees it first (ASan finds a
    // leak otherwise).
    VARIANT c;
    VariantInit(&c);
    c.vt = VT_I4;
    c.lVal = 1;
    EXPECT_EQ(VariantCopy(&b, &c), S_OK);
    // b now holds a plain number, so it needs no clearing at the end.
    EXPECT_EQ(b.vt, VT_I4);
}

TEST(Variant, InterfacesGainAndLoseOneReferencePerCopy)
{
    for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
        // A new object for each type, so each count starts at 1: AddRef for a makes 2, the copy
        // makes 3, and the two clears bring it back to 1.
        CountedObject object;
        VARIANT a, b;
        VariantInit(&a);
        VariantInit(&b);
        a.vt = vt;
        if (vt == VT_UNKNOWN)
            a.punkVal = &object;
        else
            a.pdispVal = &object;
        object.AddRef(); // a's reference
        ASSERT_EQ(VariantCopy(&b, &a), S_OK);
        EXPECT_EQ(object.refs, 3u);
        EXPECT_EQ(VariantClear(&a), S_OK);
        EXPECT_EQ(VariantClear(&b), S_OK);
        EXPECT_EQ(object.refs, 1u);
    }
}

TEST(Variant, ReferencesOwnNothingAndCopyAsTheSameReference)
{
    BSTR text = SysAllocString(u"held by the caller");
    int32_t number = 5;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BYREF | VT_BSTR;
    a.pbstrVal = &text;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(b.pbstrVal, &text);
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(VariantClear(&b), S_OK);
    // Both values have been cleared, yet the text is intact: clearing a reference does not free
    // its target, which the test frees itself.
    EXPECT_EQ(std::u16string(text), u"held by the caller");
    SysFreeString(text);
    a.vt = VT_BYREF | VT_I4;
    a.plVal = &number;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    *b.plVal = 6;
    // The write went through b, the copy, and reached the variable a refers to.
    EXPECT_EQ(number, 6);
}

TEST(Variant, ArraysAreCopiedWhole)
{
    SAFEARRAY *array = SafeArrayCreateVector(VT_BSTR, 0, 2);
    // Only the second element is set; the first stays a null string, which the copy has to cope
    // with too.
    int32_t index = 1;
    BSTR text = SysAllocString(u"second");
    ASSERT_EQ(SafeArrayPutElement(array, &index, text), S_OK);
    SysFreeString(text);
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_ARRAY | VT_BSTR;
    // From here a owns the array. Once a is cleared, the array pointer is dead and only b.parray
    // may be used.
    a.parray = array;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(b.parray, array);
    EXPECT_EQ(VariantClear(&a), S_OK);
    // SafeArrayGetElement hands out a string of its own, to be freed apart from the array.
    BSTR back = nullptr;
    ASSERT_EQ(SafeArrayGetElement(b.parray, &index, &back), S_OK);
    EXPECT_EQ(std::u16string(back), u"second");
    SysFreeString(back);
    EXPECT_EQ(VariantClear(&b), S_OK);
}

TEST(Variant, UnknownTypesAreRefusedAndLeftAlone)
{
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    // Only the tag is set, since a refusal must come before the value is touched. The refused
    // clear leaves the tag as it was and does not reset it to VT_EMPTY.
    for (VARTYPE vt :
         {VARTYPE(2), VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(0x8000 | VT_I4), VARTYPE(VT_BYREF | VT_NULL)}) {
        a.vt = vt;
        EXPECT_EQ(VariantClear(&a), DISP_E_BADVARTYPE);
        EXPECT_EQ(a.vt, vt);
        EXPECT_EQ(VariantCopy(&b, &a), DISP_E_BADVARTYPE);
    }
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&b, nullptr), E_INVALIDARG);
}

} // namespace variant_test
