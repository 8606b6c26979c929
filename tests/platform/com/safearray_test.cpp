// Bounded arrays: bounds, indices, copies in and out, locking.
#include "qvcom/oaidl.h"

#include "counted_object.h"

#include <gtest/gtest.h>

#include <string>

namespace safearray_test
{

using qvcomtest::CountedObject;

// Exercises the SAFEARRAY functions from creation to destruction: bounds, element access, copying,
// locking and refused arguments. The tests share no state; each creates its own arrays and
// destroys them, checking that this succeeds. Ownership is made visible in two ways: a counted
// object shows how many references the arrays hold, and sources are freed before their copies are
// read. Bounds are given with the left-most dimension first, while element indices run the
// opposite way.
TEST(SafeArray, ReportsBoundsPerDimensionLeftMostFirst)
{
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}}; // left-most first
    SAFEARRAY *array = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(SafeArrayGetDim(array), 2u);
    struct Case {
        uint32_t dim;
        HRESULT hr;
        int32_t lower, upper;
    } cases[] = {{1, S_OK, 1, 3}, {2, S_OK, -2, 1}, {0, DISP_E_BADINDEX, 0, 0}, {3, DISP_E_BADINDEX, 0, 0}};
    for (const Case &c : cases) {
        int32_t lower = 0, upper = 0;
        EXPECT_EQ(SafeArrayGetLBound(array, c.dim, &lower), c.hr) << c.dim;
        EXPECT_EQ(SafeArrayGetUBound(array, c.dim, &upper), c.hr) << c.dim;
        if (c.hr == S_OK) {
            EXPECT_EQ(lower, c.lower);
            EXPECT_EQ(upper, c.upper);
        }
    }
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, IndicesOutsideTheBoundsAreRefused)
{
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};
    SAFEARRAY *array = SafeArrayCreate(VT_I4, 2, bounds);
    // indices[0] is the right-most dimension (-2..1), indices[1] the left-most
    // (1..3).
    struct Case {
        int32_t right, left;
        // The first two rows are accepted corners. The others leave one dimension by a single
        // step, except the last, which takes both to the extremes of the type.
        HRESULT hr;
    } cases[] = {{-2, 1, S_OK},
                 {1, 3, S_OK},
                 {2, 1, DISP_E_BADINDEX},
                 {-3, 1, DISP_E_BADINDEX},
                 {0, 0, DISP_E_BADINDEX},
                 {0, 4, DISP_E_BADINDEX},
                 {INT32_MIN, INT32_MAX, DISP_E_BADINDEX}};
    int32_t stored = 0;
    for (const Case &c : cases) {
        int32_t indices[2] = {c.right, c.left};
        // The row's position plus one, so no row stores 0, the value that stored starts with.
        int32_t value = static_cast<int32_t>(&c - cases) + 1;
        EXPECT_EQ(SafeArrayPutElement(array, indices, &value), c.hr);
        EXPECT_EQ(SafeArrayGetElement(array, indices, &stored), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(stored, value);
        }
    }
    // Every cell is distinct: write all, read all back.
    for (int32_t l = 1; l <= 3; ++l)
        for (int32_t r = -2; r <= 1; ++r) {
            int32_t indices[2] = {r, l};
            // Gives each cell its own number, from 98 for (1, -2) to 301 for (3, 1). All cells are
            // written before any is read, so two indices sharing a cell would show up as a wrong
            // value.
            int32_t value = l * 100 + r;
            ASSERT_EQ(SafeArrayPutElement(array, indices, &value), S_OK);
        }
    for (int32_t l = 1; l <= 3; ++l)
        for (int32_t r = -2; r <= 1; ++r) {
            int32_t indices[2] = {r, l};
            ASSERT_EQ(SafeArrayGetElement(array, indices, &stored), S_OK);
            EXPECT_EQ(stored, l * 100 + r);
        }
    int32_t index = 0;
    EXPECT_EQ(SafeArrayPutElement(nullptr, &index, &stored), E_INVALIDARG);
    EXPECT_EQ(SafeArrayPutElement(array, nullptr, &stored), E_INVALIDARG);
    EXPECT_EQ(SafeArrayPutElement(array, &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetElement(array, &index, nullptr), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, PutAndGetCopyStringsInterfacesAndVariants)
{
    CountedObject object;
    SAFEARRAY *strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
    SAFEARRAY *objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    // The lower bound is 5 with one element, so 5 is the sole valid index.
    SAFEARRAY *values = SafeArrayCreateVector(VT_VARIANT, 5, 1);
    int32_t zero = 0, five = 5;
    BSTR text = SysAllocString(u"echo");
    // Strings and interfaces are passed to Put as the pointer itself, whereas Get takes the
    // address of a variable to fill.
    ASSERT_EQ(SafeArrayPutElement(strings, &zero, text), S_OK);
    ASSERT_EQ(SafeArrayPutElement(strings, &zero, text), S_OK); // replaces (and frees) the first copy
    SysFreeString(text);
    BSTR back = nullptr;
    ASSERT_EQ(SafeArrayGetElement(strings, &zero, &back), S_OK);
    EXPECT_EQ(std::u16string(back), u"echo");
    SysFreeString(back);

    ASSERT_EQ(SafeArrayPutElement(objects, &zero, static_cast<IUnknown *>(&object)), S_OK);
    // One reference is the test's own and one the array's; Get adds a third for its caller, who
    // must release it.
    EXPECT_EQ(object.refs, 2u);
    IUnknown *got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects, &zero, &got), S_OK);
    EXPECT_EQ(object.refs, 3u);
    got->Release();

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    ASSERT_EQ(SafeArrayPutElement(values, &five, &v), S_OK);
    // Counts the test's reference and one from each of the two arrays. The variant v borrowed its
    // pointer without adding a reference, so it must not be cleared.
    EXPECT_EQ(object.refs, 3u);
    VARIANT out;
    ASSERT_EQ(SafeArrayGetElement(values, &five, &out), S_OK);
    EXPECT_EQ(out.vt, VT_DISPATCH);
    EXPECT_EQ(object.refs, 4u);
    VariantClear(&out);

    EXPECT_EQ(SafeArrayDestroy(strings), S_OK);
    EXPECT_EQ(SafeArrayDestroy(objects), S_OK);
    EXPECT_EQ(SafeArrayDestroy(values), S_OK);
    // Clearing out and destroying both arrays that held the object leaves just the reference it
    // started with.
    EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArray, CopiesAreIndependent)
{
    SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, 8192);
    ASSERT_NE(array, nullptr);
    for (int32_t i = 0; i < 8192; ++i) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(std::u16string(300, static_cast<char16_t>(u'a' + i % 26)).c_str());
        ASSERT_EQ(SafeArrayPutElement(array, &i, &v), S_OK);
        // The array has its own copy of the string by now, so the local one is freed on each
        // round.
        VariantClear(&v);
    }
    SAFEARRAY *copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
    // The source goes first: a copy that shared its strings would now point at freed memory.
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    int32_t last = 8191;
    VARIANT v;
    ASSERT_EQ(SafeArrayGetElement(copy, &last, &v), S_OK);
    EXPECT_EQ(SysStringLen(v.bstrVal), 300u);
    // 8191 is 315 * 26 + 1, so the last string consists of the letter b.
    EXPECT_EQ(v.bstrVal[0], u'a' + 8191 % 26);
    VariantClear(&v);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(SafeArray, CannotBeDestroyedWhileItsDataIsAccessed)
{
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI4, 0, 4);
    void *data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    static_cast<uint32_t *>(data)[2] = 9;
    // A refused destroy must leave the array whole, since the value written through data is read
    // back further down.
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
    // One access allows one release; a second finds no lock to give back.
    EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
    int32_t two = 2;
    uint32_t value = 0;
    ASSERT_EQ(SafeArrayGetElement(array, &two, &value), S_OK);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(SafeArray, RefusesUnknownTypesNoDimensionsAndHugeSizes)
{
    SAFEARRAYBOUND huge[2] = {{UINT32_MAX, 0}, {UINT32_MAX, 0}};
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VARTYPE(VT_ARRAY | VT_I4), 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, huge), nullptr);
    // The element count still fits in 64 bits, but multiplied by the size of a VARIANT it does
    // not, so the size calculation has to notice the overflow.
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
    // A vector without elements is valid, yet even its lower bound is not a usable index.
    SAFEARRAY *empty = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(empty, nullptr);
    int32_t zero = 0, value = 0;
    EXPECT_EQ(SafeArrayGetElement(empty, &zero, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

} // namespace safearray_test
