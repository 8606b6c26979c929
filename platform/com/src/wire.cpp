// Encoding and decoding of call frames and the values they carry.
#include "qvcom/wire.h"

#include <cstring>

namespace qvcom::wire
{
namespace
{

void put(std::string &out, const void *data, size_t n)
{
    out.append(static_cast<const char *>(data), n);
}
template <typename T> void put(std::string &out, T v)
{
    put(out, &v, sizeof v);
}

bool scalar_size(VARTYPE vt, size_t &size)
{
    switch (vt) {
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_ERROR:
        size = 4;
        return true;
    case VT_BOOL:
        size = 2;
        return true;
    case VT_UI1:
        size = 1;
        return true;
    default:
        return false;
    }
}

void put_bstr(std::string &out, BSTR text)
{
    put<uint8_t>(out, text == nullptr ? 1 : 0);
    uint32_t n = SysStringLen(text);
    put(out, n);
    if (n != 0)
        put(out, text, n * sizeof(OLECHAR));
}

bool put_object(std::string &out, IUnknown *object, const ObjectMapper &mapper)
{
    uint64_t id = 0;
    if (object != nullptr && (!mapper.export_object || !mapper.export_object(object, id)))
        return false;
    put(out, id);
    return true;
}

// The data of one element or value of base type `vt` stored at `data`.
bool put_data(std::string &out, VARTYPE vt, const void *data, const ObjectMapper &mapper)
{
    size_t size = 0;
    if (scalar_size(vt, size)) {
        put(out, data, size);
        return true;
    }
    switch (vt) {
    case VT_BSTR:
        put_bstr(out, *static_cast<const BSTR *>(data));
        return true;
    case VT_UNKNOWN:
        return put_object(out, *static_cast<IUnknown *const *>(data), mapper);
    case VT_DISPATCH:
        return put_object(out, *static_cast<IDispatch *const *>(data), mapper);
    default:
        return false;
    }
}

bool put_value(std::string &out, const VARIANT &value, const ObjectMapper &mapper, int depth);

bool put_array(std::string &out, SAFEARRAY *array, const ObjectMapper &mapper, int depth)
{
    VARTYPE vt = VT_EMPTY;
    // No array (an out-parameter the callee has not filled): an empty
    // type without dimensions.
    if (array == nullptr) {
        put(out, vt);
        put(out, uint16_t{0});
        return true;
    }
    if (FAILED(SafeArrayGetVartype(array, &vt)))
        return false;
    put(out, vt);
    uint16_t dims = static_cast<uint16_t>(SafeArrayGetDim(array));
    put(out, dims);
    size_t count = 1;
    for (uint32_t d = 1; d <= dims; ++d) {
        int32_t lower = 0, upper = 0;
        SafeArrayGetLBound(array, d, &lower);
        SafeArrayGetUBound(array, d, &upper);
        uint32_t n = static_cast<uint32_t>(int64_t{upper} - lower + 1);
        put(out, n);
        put(out, lower);
        count *= n;
    }
    auto *data = static_cast<const uint8_t *>(array->pvData);
    for (size_t i = 0; i < count; ++i) {
        const void *element = data + i * array->cbElements;
        bool ok = vt == VT_VARIANT ? put_value(out, *static_cast<const VARIANT *>(element), mapper, depth + 1)
                                   : put_data(out, vt, element, mapper);
        if (!ok)
            return false;
    }
    return true;
}

bool put_value(std::string &out, const VARIANT &value, const ObjectMapper &mapper, int depth)
{
    if (depth > kMaxDepth)
        return false;
    VARTYPE vt = value.vt;
    VARTYPE base = vt & VT_TYPEMASK;
    put(out, vt);
    if (vt == VT_EMPTY || vt == VT_NULL)
        return true;
    if (vt & VT_BYREF) {
        if (value.byref == nullptr)
            return false;
        if (vt & VT_ARRAY)
            return put_array(out, *value.pparray, mapper, depth);
        if (base == VT_VARIANT)
            return put_value(out, *value.pvarVal, mapper, depth + 1);
        return put_data(out, base, value.byref, mapper);
    }
    if (vt & VT_ARRAY)
        return put_array(out, value.parray, mapper, depth);
    return put_data(out, vt, &value.lVal, mapper);
}

// About the bytes `value` takes encoded: what a frame reserves, so that a
// large value is written once rather than copied as the frame grows.
size_t encoded_estimate(const VARIANT &value, int depth)
{
    if (depth > kMaxDepth)
        return 0;
    VARTYPE base = value.vt & VT_TYPEMASK;
    const void *data = (value.vt & VT_BYREF) ? value.byref : &value.lVal;
    if (data == nullptr)
        return 2;
    if (value.vt & VT_ARRAY) {
        SAFEARRAY *array = (value.vt & VT_BYREF) ? *value.pparray : value.parray;
        if (array == nullptr || array->pvData == nullptr)
            return 2;
        size_t count = 1;
        uint32_t dims = SafeArrayGetDim(array);
        for (uint32_t d = 1; d <= dims; ++d) {
            int32_t lower = 0, upper = -1;
            SafeArrayGetLBound(array, d, &lower);
            SafeArrayGetUBound(array, d, &upper);
            count *= static_cast<size_t>(int64_t{upper} - lower + 1);
        }
        size_t total = 4 + 8 * size_t{dims};
        auto *at = static_cast<const uint8_t *>(array->pvData);
        for (size_t i = 0; i < count; ++i) {
            const void *element = at + i * array->cbElements;
            if (base == VT_VARIANT)
                total += encoded_estimate(*static_cast<const VARIANT *>(element), depth + 1);
            else if (base == VT_BSTR)
                total += 5 + 2 * size_t{SysStringLen(*static_cast<const BSTR *>(element))};
            else
                total += 8;
        }
        return total;
    }
    if (base == VT_VARIANT)
        return 2 + encoded_estimate(*static_cast<const VARIANT *>(data), depth + 1);
    if (base == VT_BSTR)
        return 7 + 2 * size_t{SysStringLen(*static_cast<const BSTR *>(data))};
    return 10;
}

// A frame's header, its length filled in by finish_frame once the payload
// has been appended behind it.
std::string start_frame(uint32_t kind, uint64_t callId, size_t reserve)
{
    FrameHeader header{0, kind, callId};
    std::string frame;
    frame.reserve(sizeof header + reserve);
    frame.append(reinterpret_cast<const char *>(&header), sizeof header);
    return frame;
}

bool finish_frame(std::string &frame)
{
    size_t length = frame.size() - sizeof(FrameHeader);
    if (length > kMaxFrame)
        return false;
    auto length32 = static_cast<uint32_t>(length);
    std::memcpy(frame.data(), &length32, sizeof length32);
    return true;
}

} // namespace

bool encode_value(const VARIANT &value, std::string &out, const ObjectMapper &mapper)
{
    size_t mark = out.size();
    if (put_value(out, value, mapper, 0))
        return true;
    out.resize(mark);
    return false;
}

size_t value_bytes(VARTYPE vt)
{
    size_t size = 0;
    if (scalar_size(vt, size))
        return size;
    return vt == VT_VARIANT ? sizeof(VARIANT) : sizeof(void *);
}

bool Reader::bytes(void *to, size_t n)
{
    if (left() < n)
        return false;
    std::memcpy(to, m_at, n);
    m_at += n;
    return true;
}

namespace
{

bool read_bstr(Reader &r, BSTR &text)
{
    uint8_t isNull = 0;
    uint32_t n = 0;
    if (!r.u8(isNull) || isNull > 1 || !r.u32(n) || (isNull && n != 0) || r.left() / sizeof(OLECHAR) < n)
        return false;
    text = nullptr;
    if (isNull)
        return true;
    text = SysAllocStringLen(nullptr, n);
    if (text == nullptr)
        return false;
    r.bytes(text, n * sizeof(OLECHAR));
    return true;
}

bool read_object(Reader &r, void *&object, const ObjectMapper &mapper)
{
    uint64_t id = 0;
    if (!r.u64(id))
        return false;
    object = nullptr;
    if (id == 0)
        return true;
    if (!mapper.import_object)
        return false;
    object = mapper.import_object(id);
    return object != nullptr;
}

// Data of base type `vt` into the storage at `data` (zeroed).
bool read_data(Reader &r, VARTYPE vt, void *data, const ObjectMapper &mapper)
{
    size_t size = 0;
    if (scalar_size(vt, size))
        return r.bytes(data, size);
    switch (vt) {
    case VT_BSTR:
        return read_bstr(r, *static_cast<BSTR *>(data));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        void *object = nullptr;
        if (!read_object(r, object, mapper))
            return false;
        // The mapper gives an IUnknown; a dispatch value is that object's
        // IDispatch, which its proxy also is.
        if (vt == VT_UNKNOWN)
            *static_cast<IUnknown **>(data) = static_cast<IUnknown *>(object);
        else
            *static_cast<IDispatch **>(data) = static_cast<IDispatch *>(static_cast<IUnknown *>(object));
        return true;
    }
    default:
        return false;
    }
}

bool read_array(Reader &r, SAFEARRAY *&array, const ObjectMapper &mapper, int depth)
{
    uint16_t vt = 0, dims = 0;
    if (!r.u16(vt) || !r.u16(dims) || dims > 64)
        return false;
    if (dims == 0) {
        array = nullptr;
        return vt == VT_EMPTY;
    }
    SAFEARRAYBOUND bounds[64];
    size_t count = 1;
    for (uint16_t d = 0; d < dims; ++d) {
        if (!r.u32(bounds[d].cElements) || !r.bytes(&bounds[d].lLbound, 4))
            return false;
        // Every element takes at least one byte: a count beyond the bytes left
        // is a lie, refused before anything is allocated.
        if (bounds[d].cElements != 0 && count > r.left() / bounds[d].cElements)
            return false;
        count *= bounds[d].cElements;
    }
    size_t dummy = 0;
    if (!scalar_size(vt, dummy) && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH && vt != VT_VARIANT)
        return false;
    array = SafeArrayCreate(vt, dims, bounds);
    if (array == nullptr)
        return false;
    auto *data = static_cast<uint8_t *>(array->pvData);
    for (size_t i = 0; i < count; ++i) {
        void *element = data + i * array->cbElements;
        bool ok = vt == VT_VARIANT ? r.value(*static_cast<VARIANT *>(element), mapper, depth + 1)
                                   : read_data(r, vt, element, mapper);
        if (!ok) {
            SafeArrayDestroy(array);
            array = nullptr;
            return false;
        }
    }
    return true;
}

} // namespace

bool Reader::value(VARIANT &value, const ObjectMapper &mapper, int depth)
{
    VariantInit(&value);
    uint16_t vt = 0;
    if (depth > kMaxDepth || !u16(vt))
        return false;
    if (vt == VT_EMPTY || vt == VT_NULL) {
        value.vt = vt;
        return true;
    }
    if (vt & (VT_BYREF | ~uint32_t{VT_TYPEMASK | VT_ARRAY | VT_BYREF}))
        return false; // references are only the arguments' (CallArgs)
    VARIANT read;
    VariantInit(&read);
    bool ok = (vt & VT_ARRAY) ? read_array(*this, read.parray, mapper, depth)
                              : read_data(*this, vt, &read.lVal, mapper);
    if (!ok)
        return false;
    if ((vt & VT_ARRAY) && read.parray != nullptr) {
        VARTYPE element = VT_EMPTY;
        SafeArrayGetVartype(read.parray, &element);
        if (element != (vt & VT_TYPEMASK)) {
            SafeArrayDestroy(read.parray);
            return false;
        }
    }
    read.vt = vt;
    value = read;
    return true;
}

CallArgs::~CallArgs()
{
    for (VARIANT &v : m_values)
        VariantClear(&v);
    for (VARIANT &v : m_args)
        if (!(v.vt & VT_BYREF))
            VariantClear(&v);
}

bool CallArgs::read(Reader &reader, uint32_t count, const ObjectMapper &mapper)
{
    // Each argument takes at least its two-byte type.
    if (count > reader.left() / 2)
        return false;
    m_values.resize(count);
    m_args.resize(count);
    for (VARIANT &v : m_values)
        VariantInit(&v);
    for (VARIANT &v : m_args)
        VariantInit(&v);
    for (uint32_t i = 0; i < count; ++i) {
        Reader peek = reader;
        uint16_t vt = 0;
        if (!peek.u16(vt))
            return false;
        if (!(vt & VT_BYREF)) {
            if (!reader.value(m_args[i], mapper))
                return false;
            continue;
        }
        reader.u16(vt);
        VARTYPE base = vt & VT_TYPEMASK;
        VARIANT &target = m_values[i];
        if (vt & VT_ARRAY) {
            if (!read_array(reader, target.parray, mapper, 0))
                return false;
            target.vt = vt & ~VARTYPE{VT_BYREF};
            m_args[i].pparray = &target.parray;
        } else if (base == VT_VARIANT) {
            if (vt != (VT_BYREF | VT_VARIANT) || !reader.value(target, mapper, 1))
                return false;
            m_args[i].pvarVal = &target;
        } else {
            if ((vt & ~VARTYPE{VT_BYREF | VT_TYPEMASK}) != 0 ||
                !read_data(reader, base, &target.lVal, mapper))
                return false;
            target.vt = base;
            m_args[i].byref = &target.lVal;
        }
        m_args[i].vt = vt;
    }
    return true;
}

DISPPARAMS CallArgs::params()
{
    return {m_args.data(), nullptr, static_cast<uint32_t>(m_args.size()), 0};
}

std::vector<const VARIANT *> CallArgs::out_values() const
{
    std::vector<const VARIANT *> outs;
    for (size_t i = 0; i < m_args.size(); ++i)
        if (m_args[i].vt & VT_BYREF)
            outs.push_back(&m_values[i]);
    return outs;
}

bool encode_call(uint64_t callId, const Call &call, const VARIANT *args, uint32_t count, std::string &frame,
                 const ObjectMapper &mapper)
{
    size_t reserve = 32;
    for (uint32_t i = 0; i < count; ++i)
        reserve += encoded_estimate(args[i], 0);
    frame = start_frame(kCall, callId, reserve);
    put(frame, call.object);
    put(frame, call.iid);
    put(frame, call.dispid);
    put(frame, count);
    for (uint32_t i = 0; i < count; ++i)
        if (!put_value(frame, args[i], mapper, 0))
            return false;
    return finish_frame(frame);
}

bool decode_call(const std::string &payload, Call &call, CallArgs &args, const ObjectMapper &mapper)
{
    Reader r(payload.data(), payload.size());
    uint32_t count = 0;
    if (!r.u64(call.object) || !r.bytes(&call.iid, sizeof call.iid) || !r.bytes(&call.dispid, 4) ||
        !r.u32(count))
        return false;
    return args.read(r, count, mapper) && r.left() == 0;
}

bool encode_reply(uint64_t callId, HRESULT hr, BSTR text, const std::vector<const VARIANT *> &outs,
                  std::string &frame, const ObjectMapper &mapper)
{
    size_t reserve = 16 + 2 * size_t{SysStringLen(text)};
    for (const VARIANT *v : outs)
        reserve += encoded_estimate(*v, 0);
    frame = start_frame(kReply, callId, reserve);
    put(frame, hr);
    put_bstr(frame, text);
    put(frame, static_cast<uint32_t>(outs.size()));
    for (const VARIANT *v : outs)
        if (!put_value(frame, *v, mapper, 0))
            return false;
    return finish_frame(frame);
}

bool decode_reply(const std::string &payload, HRESULT &hr, BSTR &text, std::vector<VARIANT> &outs,
                  const ObjectMapper &mapper)
{
    Reader r(payload.data(), payload.size());
    uint32_t count = 0;
    text = nullptr;
    auto fail = [&] {
        for (VARIANT &v : outs)
            VariantClear(&v);
        outs.clear();
        SysFreeString(text);
        text = nullptr;
        return false;
    };
    if (!r.bytes(&hr, 4) || !read_bstr(r, text) || !r.u32(count) || count > r.left() / 2)
        return fail();
    outs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        VARIANT v;
        if (!r.value(v, mapper))
            return fail();
        outs.push_back(v);
    }
    return r.left() == 0 ? true : fail();
}

} // namespace qvcom::wire
