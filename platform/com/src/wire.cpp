// Encoding and decoding of call frames and the values they carry.
#include "qvcom/wire.h"

#include "bstr_alloc.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

namespace qvcom::wire
{
namespace
{

// Where encoded bytes go. Every value is encoded twice through the same
// code: first counted (nothing is written and no object exported), which
// both sizes the frame and refuses what cannot cross before a byte is sent,
// then written, appended to a string or streamed to a socket.
class Out
{
public:
    // Counts only.
    Out() = default;
    // Appends to `text`.
    explicit Out(std::string &text) : m_buffer(&text) {}
    // Streams to the socket `fd`: small pieces are gathered in `buffer`
    // (emptied first), larger ones sent from where they lie, many pieces in
    // one send.
    Out(int fd, std::string &buffer) : m_fd(fd), m_buffer(&buffer) { buffer.clear(); }
    // A missing buffer is the mark of counting mode; both the string and the socket constructor
    // set one.
    bool counting() const { return m_buffer == nullptr; }
    size_t count() const { return m_count; }
    // Room for `n` more bytes appended to a string, so that a large value
    // is copied once rather than again as the string grows.
    void reserve(size_t n)
    {
        // Skipped for a socket, whose buffer holds just the small pieces waiting to be sent.
        if (m_fd < 0 && m_buffer != nullptr)
            m_buffer->reserve(m_buffer->size() + n);
    }
    // `n` bytes at `data`; streamed, they must stay where they are until
    // finish().
    void put(const void *data, size_t n)
    {
        // Counted before the early return, so the total is right in counting mode too and goes on
        // growing after a failed send.
        m_count += n;
        if (m_buffer == nullptr || m_failed || n == 0)
            return;
        if (m_fd < 0) {
            m_buffer->append(static_cast<const char *>(data), n);
            return;
        }
        // Large data is referred to rather than copied, which is why it has to outlive the send.
        if (n >= kInPlace) {
            m_pieces[m_used++] = {static_cast<const char *>(data), 0, n};
        } else if (m_used != 0 && m_pieces[m_used - 1].at == nullptr) {
            // The last piece already ends at the end of the buffer, so it just grows: a 2-byte
            // type followed by a 4-byte integer becomes one piece of 6 bytes.
            m_buffer->append(static_cast<const char *>(data), n);
            m_pieces[m_used - 1].length += n;
        } else {
            // The offset is the buffer's size before the append, that is, where these bytes are
            // about to land.
            m_pieces[m_used++] = {nullptr, m_buffer->size(), n};
            m_buffer->append(static_cast<const char *>(data), n);
        }
        m_pending += n;
        // Sending at kPieces keeps the next put() from writing past m_pieces; the byte limit keeps
        // a long frame from piling up before the first send.
        if (m_used == kPieces || m_pending >= kSendBytes)
            send();
    }
    // Sends what is pending; false when a send failed.
    bool finish()
    {
        // In string or counting mode there is no descriptor, so nothing is sent and the result is
        // true.
        if (m_fd >= 0 && !m_failed && m_used != 0)
            send();
        return !m_failed;
    }

private:
    static constexpr size_t kInPlace = 256;
    static constexpr size_t kPieces = 1024; // IOV_MAX
    static constexpr size_t kSendBytes = 1u << 20;

    // A piece to send: `length` bytes at `at`, or at `offset` in the buffer
    // when `at` is null (the buffer may move as it grows).
    struct Piece {
        const char *at;
        size_t offset;
        size_t length;
    };

    void send()
    {
        // Buffer offsets become addresses only now, when the buffer no longer grows.
        iovec parts[kPieces];
        for (size_t i = 0; i < m_used; ++i) {
            const Piece &p = m_pieces[i];
            parts[i] = {const_cast<char *>(p.at != nullptr ? p.at : m_buffer->data() + p.offset), p.length};
        }
        iovec *at = parts;
        size_t left = m_used;
        while (left != 0) {
            msghdr m{};
            m.msg_iov = at;
            m.msg_iovlen = left;
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process.
            ssize_t sent = ::sendmsg(m_fd, &m, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                m_failed = true;
                break;
            }
            auto done = static_cast<size_t>(sent);
            // Steps over the parts that went out whole. With parts of 16, 300 and 20 bytes and 100
            // sent, the first is dropped and done becomes 84; the second then resumes at byte 84
            // with 216 left.
            while (left != 0 && done >= at->iov_len) {
                done -= at->iov_len;
                ++at;
                --left;
            }
            if (left != 0) {
                at->iov_base = static_cast<char *>(at->iov_base) + done;
                at->iov_len -= done;
            }
        }
        // The batch is forgotten after a failure as well; m_failed makes later put() calls return
        // early, so nothing follows a gap in the stream.
        m_used = 0;
        m_pending = 0;
        m_buffer->clear();
    }

    int m_fd = -1;
    std::string *m_buffer = nullptr;
    size_t m_count = 0;
    bool m_failed = false;
    Piece m_pieces[kPieces];
    size_t m_used = 0;
    size_t m_pending = 0;
};

template <typename T> void put(Out &out, T v)
{
    // Passes the address of a parameter that dies on return. That works when streaming because a
    // value smaller than kInPlace is copied into the buffer at once; a T of kInPlace bytes or more
    // would leave a dangling piece.
    out.put(&v, sizeof v);
}

bool scalar_size(VARTYPE vt, size_t &size)
{
    // These types cross as their raw bytes. False means the type needs its own encoding or cannot
    // cross; size is then left untouched.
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

void put_bstr(Out &out, BSTR text)
{
    // The flag keeps a null string apart from an empty one, since both have length 0. Three
    // characters take 1 + 4 + 3 * sizeof(OLECHAR) bytes.
    put<uint8_t>(out, text == nullptr ? 1 : 0);
    uint32_t n = SysStringLen(text);
    put(out, n);
    if (n != 0)
        out.put(text, n * sizeof(OLECHAR));
}

bool put_object(Out &out, IUnknown *object, const ObjectMapper &mapper)
{
    // Id 0 stands for a null pointer, and read_object turns it back into one.
    uint64_t id = 0;
    if (object != nullptr && !mapper.export_object)
        return false;
    // A counted object is not exported: the count stands for its id.
    if (object != nullptr && !out.counting() && !mapper.export_object(object, id))
        return false;
    put(out, id);
    return true;
}

// The data of one element or value of base type `vt` stored at `data`.
bool put_data(Out &out, VARTYPE vt, const void *data, const ObjectMapper &mapper)
{
    size_t size = 0;
    // Scalars go out in the machine's own byte order, with no conversion on either side.
    if (scalar_size(vt, size)) {
        out.put(data, size);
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
    // Also reached for VT_VARIANT, which put_value and put_array handle before they come here.
    default:
        return false;
    }
}

bool put_value(Out &out, const VARIANT &value, const ObjectMapper &mapper, int depth);

bool put_array(Out &out, SAFEARRAY *array, const ObjectMapper &mapper, int depth)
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
    // SafeArray dimensions are numbered from 1. They are written in that order, which is the order
    // in which read_array fills the bounds for SafeArrayCreate.
    for (uint32_t d = 1; d <= dims; ++d) {
        int32_t lower = 0, upper = 0;
        SafeArrayGetLBound(array, d, &lower);
        SafeArrayGetUBound(array, d, &upper);
        // Widened to 64 bits because upper - lower can exceed an int32_t. Bounds 0 to 9 give 10
        // elements; an empty dimension has upper one below lower and gives 0.
        uint32_t n = static_cast<uint32_t>(int64_t{upper} - lower + 1);
        put(out, n);
        put(out, lower);
        count *= n;
    }
    auto *data = static_cast<const uint8_t *>(array->pvData);
    // Elements go out in storage order, so the reader can fill its own array front to back without
    // computing indices.
    for (size_t i = 0; i < count; ++i) {
        const void *element = data + i * array->cbElements;
        // Only VARIANT elements nest, so only they use up depth; read_array counts the same way.
        bool ok = vt == VT_VARIANT ? put_value(out, *static_cast<const VARIANT *>(element), mapper, depth + 1)
                                   : put_data(out, vt, element, mapper);
        if (!ok)
            return false;
    }
    return true;
}

bool put_value(Out &out, const VARIANT &value, const ObjectMapper &mapper, int depth)
{
    // Variants can contain arrays of variants, so this limit bounds the recursion; the reader
    // applies the same one.
    if (depth > kMaxDepth)
        return false;
    VARTYPE vt = value.vt;
    VARTYPE base = vt & VT_TYPEMASK;
    // The type is written with its flags, so the reader knows from VT_BYREF that the argument was
    // a reference.
    put(out, vt);
    if (vt == VT_EMPTY || vt == VT_NULL)
        return true;
    if (vt & VT_BYREF) {
        // There is nothing behind a null reference to send, so the whole frame is refused.
        if (value.byref == nullptr)
            return false;
        if (vt & VT_ARRAY)
            return put_array(out, *value.pparray, mapper, depth);
        // The inner variant writes its own type after the outer one, at depth 1 for an argument,
        // matching the depth CallArgs::read passes for it.
        if (base == VT_VARIANT)
            return put_value(out, *value.pvarVal, mapper, depth + 1);
        return put_data(out, base, value.byref, mapper);
    }
    if (vt & VT_ARRAY)
        return put_array(out, value.parray, mapper, depth);
    // The payload members share one union, so the address of lVal serves for a string or interface
    // pointer as well.
    return put_data(out, vt, &value.lVal, mapper);
}

// The payloads of call and reply frames, written to `out`.
bool put_call(Out &out, const Call &call, const VARIANT *args, uint32_t count, const ObjectMapper &mapper)
{
    // The order of these fields is the wire format: decode_call reads them in the same sequence.
    put(out, call.object);
    put(out, call.iid);
    put(out, call.dispid);
    put(out, count);
    for (uint32_t i = 0; i < count; ++i)
        if (!put_value(out, args[i], mapper, 0))
            return false;
    return true;
}

bool put_reply(Out &out, HRESULT hr, BSTR text, const std::vector<const VARIANT *> &outs,
               const ObjectMapper &mapper)
{
    // Read back in this order by decode_reply. The values in outs must not be references
    // themselves, because Reader::value refuses VT_BYREF.
    put(out, hr);
    put_bstr(out, text);
    put(out, static_cast<uint32_t>(outs.size()));
    for (const VARIANT *v : outs)
        if (!put_value(out, *v, mapper, 0))
            return false;
    return true;
}

// A frame whose payload `payload(out)` writes: counted first, so that what
// cannot cross or would exceed kMaxFrame is refused before anything is
// written, then written behind its header. Refused leaves `out` as it was.
template <typename Payload> Sent write_frame(Out &out, uint32_t kind, uint64_t callId, Payload &&payload)
{
    Out counted;
    // The payload callback runs twice, here and again for the real output, so it must produce the
    // same bytes both times or the length in the header would be wrong.
    if (!payload(counted) || counted.count() > kMaxFrame)
        return Sent::Refused;
    // The length covers the payload alone, not the header.
    FrameHeader header{static_cast<uint32_t>(counted.count()), kind, callId};
    out.reserve(sizeof header + counted.count());
    out.put(&header, sizeof header);
    if (!payload(out))
        return Sent::Broken; // an object could not be exported: the connection has closed
    // A failed send does not stop the payload callback; it shows up here, when the last pieces are
    // flushed.
    return out.finish() ? Sent::Done : Sent::Broken;
}

// A frame as a string.
template <typename Payload>
bool frame_string(std::string &frame, uint32_t kind, uint64_t callId, Payload &&payload)
{
    frame.clear();
    Out out(frame);
    // Refused and Broken both end as false with an empty frame, so a partial frame never reaches
    // the caller.
    if (write_frame(out, kind, callId, payload) == Sent::Done)
        return true;
    frame.clear();
    return false;
}

} // namespace

bool encode_value(const VARIANT &value, std::string &out, const ObjectMapper &mapper)
{
    Out counted;
    // The counting pass finds unsupported types and excessive depth before any object is exported
    // or the output touched.
    if (!put_value(counted, value, mapper, 0))
        return false;
    // The value is appended after what the caller already has; if an export fails, only the part
    // added here is cut off.
    size_t mark = out.size();
    Out appended(out);
    if (put_value(appended, value, mapper, 0))
        return true;
    out.resize(mark);
    return false;
}

size_t value_bytes(VARTYPE vt)
{
    size_t size = 0;
    if (scalar_size(vt, size))
        return size;
    // Strings, interfaces and arrays are stored as one pointer. Any other type scalar_size does
    // not know gets the same answer, so this is no test of whether a type is supported.
    return vt == VT_VARIANT ? sizeof(VARIANT) : sizeof(void *);
}

bool Reader::bytes(void *to, size_t n)
{
    // A reader has two sources: a stream, limited to the m_left bytes of the current frame, or a
    // block of memory from m_at to m_end.
    if (m_in != nullptr) {
        // Asking for more than the frame holds fails without touching the stream and without
        // marking it broken, so skip_rest() can still move to the end of the frame.
        if (m_broken || m_left < n)
            return false;
        if (!m_in->read(to, n)) {
            // Once a stream read fails, the position within the frame is unknown, so every later
            // read fails too.
            m_broken = true;
            return false;
        }
        m_left -= n;
        return true;
    }
    if (left() < n)
        return false;
    std::memcpy(to, m_at, n);
    m_at += n;
    return true;
}

bool Reader::skip_rest()
{
    if (m_in == nullptr) {
        m_at = m_end;
        return true;
    }
    // A stream that cannot be skipped to the end of the frame is marked broken; the negated
    // assignment sets the flag and returns false.
    if (m_broken || !m_in->skip(m_left))
        return !(m_broken = true);
    m_left = 0;
    return true;
}

namespace
{

bool read_bstr(Reader &r, BSTR &text)
{
    uint8_t isNull = 0;
    uint32_t n = 0;
    // The length is checked against the bytes left before anything is allocated. Dividing what is
    // left, rather than multiplying n, keeps a huge n from overflowing. A null string must have
    // length 0.
    if (!r.u8(isNull) || isNull > 1 || !r.u32(n) || (isNull && n != 0) || r.left() / sizeof(OLECHAR) < n)
        return false;
    text = nullptr;
    if (isNull)
        return true;
    // The units go from the frame (or its socket) straight into the string.
    text = detail::alloc_string_unset(n);
    if (text == nullptr)
        return false;
    // The string was allocated without being filled, so after a short read it is freed rather than
    // handed out.
    if (!r.bytes(text, n * sizeof(OLECHAR))) {
        SysFreeString(text);
        text = nullptr;
        return false;
    }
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
    // A nonzero id that yields no object is an error, not a null value. The pointer ends up in a
    // VARIANT whose VariantClear calls Release, so the mapper has to hand over a reference.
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
    // The limit of 64 matches the size of the bounds array below.
    if (!r.u16(vt) || !r.u16(dims) || dims > 64)
        return false;
    // The form put_array writes for a missing array; a real element type with no dimensions is
    // refused.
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
        // The check above keeps the product within the bytes left, so it cannot overflow. With 20
        // bytes left after the bounds, 5 by 4 passes (5 is not above 20 / 4) and makes 20, while 5
        // by 5 fails (5 is above 20 / 5).
        count *= bounds[d].cElements;
    }
    size_t dummy = 0;
    // Only element types that the loop below can read get as far as an allocation; the size itself
    // is not used.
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
        // SafeArrayCreate zeroes the storage, so the elements not yet read are empty and
        // destroying a half-filled array releases just what was read.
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
    // Set before the type is read, so the caller has a VARIANT it can clear even if the frame ends
    // here.
    VariantInit(&value);
    uint16_t vt = 0;
    return u16(vt) && value_of_type(vt, value, mapper, depth);
}

// Takes the type from the caller, because CallArgs::read must look at it first to tell references
// from plain values.
bool Reader::value_of_type(uint16_t vt, VARIANT &value, const ObjectMapper &mapper, int depth)
{
    VariantInit(&value);
    if (depth > kMaxDepth)
        return false;
    if (vt == VT_EMPTY || vt == VT_NULL) {
        value.vt = vt;
        return true;
    }
    if (vt & (VT_BYREF | ~uint32_t{VT_TYPEMASK | VT_ARRAY | VT_BYREF}))
        return false; // references are only the arguments' (CallArgs)
    // Decoded into a local, so value stays VT_EMPTY unless everything succeeds.
    VARIANT read;
    VariantInit(&read);
    bool ok = (vt & VT_ARRAY) ? read_array(*this, read.parray, mapper, depth)
                              : read_data(*this, vt, &read.lVal, mapper);
    if (!ok)
        return false;
    if ((vt & VT_ARRAY) && read.parray != nullptr) {
        VARTYPE element = VT_EMPTY;
        SafeArrayGetVartype(read.parray, &element);
        // The type appears twice on the wire, in the variant and in the array. If they differed,
        // code trusting vt would misread the elements, for instance taking integers for string
        // pointers.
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
    // m_values owns the data behind reference arguments. The arguments that point into it are
    // skipped below, as they own nothing.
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
    // Sized once, before any address is taken: arguments point into m_values, and growing it later
    // would leave them dangling.
    m_values.resize(count);
    m_args.resize(count);
    // All entries are initialized up front, so the destructor can clear them even when decoding
    // stops halfway.
    for (VARIANT &v : m_values)
        VariantInit(&v);
    for (VARIANT &v : m_args)
        VariantInit(&v);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t vt = 0;
        if (!reader.u16(vt))
            return false;
        if (!(vt & VT_BYREF)) {
            if (!reader.value_of_type(vt, m_args[i], mapper))
                return false;
            continue;
        }
        VARTYPE base = vt & VT_TYPEMASK;
        VARIANT &target = m_values[i];
        if (vt & VT_ARRAY) {
            if (!read_array(reader, target.parray, mapper, 0))
                return false;
            // The target holds the plain array type and owns the array, while the argument only
            // points at its parray field.
            target.vt = vt & ~VARTYPE{VT_BYREF};
            m_args[i].pparray = &target.parray;
        } else if (base == VT_VARIANT) {
            // Compared exactly, so a VT_VARIANT reference with any stray flag is refused.
            if (vt != (VT_BYREF | VT_VARIANT) || !reader.value(target, mapper, 1))
                return false;
            m_args[i].pvarVal = &target;
        } else {
            if ((vt & ~VARTYPE{VT_BYREF | VT_TYPEMASK}) != 0 ||
                !read_data(reader, base, &target.lVal, mapper))
                return false;
            // Set only after the data has been read: a failed target stays VT_EMPTY and has
            // nothing to release. For VT_BYREF | VT_I4 the target becomes VT_I4 and the argument
            // points at its lVal.
            target.vt = base;
            m_args[i].byref = &target.lVal;
        }
        // The argument keeps VT_BYREF, so what the callee writes through it lands in m_values,
        // where out_values() finds it.
        m_args[i].vt = vt;
    }
    return true;
}

DISPPARAMS CallArgs::params()
{
    // Points into m_args and so is valid only while this object lives. The arguments keep their
    // wire order, and there are no named ones.
    return {m_args.data(), nullptr, static_cast<uint32_t>(m_args.size()), 0};
}

std::vector<const VARIANT *> CallArgs::out_values() const
{
    std::vector<const VARIANT *> outs;
    // Only reference arguments travel back, in argument order and without their index, so the
    // receiver has to match them by position. The pointers refer to m_values and do not own it.
    for (size_t i = 0; i < m_args.size(); ++i)
        if (m_args[i].vt & VT_BYREF)
            outs.push_back(&m_values[i]);
    return outs;
}

bool encode_call(uint64_t callId, const Call &call, const VARIANT *args, uint32_t count, std::string &frame,
                 const ObjectMapper &mapper)
{
    return frame_string(frame, kCall, callId,
                        [&](Out &out) { return put_call(out, call, args, count, mapper); });
}

Sent send_call(int fd, std::string &buffer, uint64_t callId, const Call &call, const VARIANT *args,
               uint32_t count, const ObjectMapper &mapper)
{
    // The buffer is scratch space that a caller can reuse from call to call; it is emptied here
    // and after each send.
    Out out(fd, buffer);
    return write_frame(out, kCall, callId, [&](Out &o) { return put_call(o, call, args, count, mapper); });
}

bool decode_call(const std::string &payload, Call &call, CallArgs &args, const ObjectMapper &mapper)
{
    Reader r(payload.data(), payload.size());
    uint32_t count = 0;
    if (!r.u64(call.object) || !r.bytes(&call.iid, sizeof call.iid) || !r.bytes(&call.dispid, 4) ||
        !r.u32(count))
        return false;
    // Leftover bytes make the call invalid even when each argument decoded; args still owns what
    // was read and releases it in its destructor.
    return args.read(r, count, mapper) && r.left() == 0;
}

bool encode_reply(uint64_t callId, HRESULT hr, BSTR text, const std::vector<const VARIANT *> &outs,
                  std::string &frame, const ObjectMapper &mapper)
{
    return frame_string(frame, kReply, callId,
                        [&](Out &out) { return put_reply(out, hr, text, outs, mapper); });
}

Sent send_reply(int fd, std::string &buffer, uint64_t callId, HRESULT hr, BSTR text,
                const std::vector<const VARIANT *> &outs, const ObjectMapper &mapper)
{
    Out out(fd, buffer);
    return write_frame(out, kReply, callId, [&](Out &o) { return put_reply(o, hr, text, outs, mapper); });
}

bool decode_reply(const std::string &payload, HRESULT &hr, BSTR &text, std::vector<VARIANT> &outs,
                  const ObjectMapper &mapper)
{
    Reader r(payload.data(), payload.size());
    return decode_reply(r, hr, text, outs, mapper);
}

bool decode_reply(Reader &r, HRESULT &hr, BSTR &text, std::vector<VARIANT> &outs, const ObjectMapper &mapper)
{
    uint32_t count = 0;
    // Cleared first because fail() frees it, also when the frame ends before the string is
    // reached.
    text = nullptr;
    auto fail = [&] {
        for (VARIANT &v : outs)
            VariantClear(&v);
        outs.clear();
        SysFreeString(text);
        text = nullptr;
        return false;
    };
    // Each value takes at least its two-byte type, so a count above half the bytes left is refused
    // before memory is reserved for it.
    if (!r.bytes(&hr, 4) || !read_bstr(r, text) || !r.u32(count) || count > r.left() / 2)
        return fail();
    outs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        VARIANT v;
        if (!r.value(v, mapper))
            return fail();
        // A bitwise copy that hands ownership to outs; v is not cleared, as that would free what
        // outs now holds.
        outs.push_back(v);
    }
    // Trailing bytes count as failure, and fail() then releases the values already decoded.
    return r.left() == 0 ? true : fail();
}

} // namespace qvcom::wire
