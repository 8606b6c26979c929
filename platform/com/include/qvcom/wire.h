// The frames a COM call travels in between processes. Every frame is a
// header (payload length, kind, call id; little-endian) and a payload:
//
//   call:    object id (u64), IID, DISPID (i32), argument count (u32), the
//            arguments last first as in DISPPARAMS
//   reply:   HRESULT (i32), error text (a BSTR: E_FAIL comes with one), out
//            value count (u32), the out values; they travel with failing
//            HRESULTs too, and one the method left unset arrives VT_EMPTY
//   release: object id: the peer's last reference to it went
//
// A value is its VARTYPE (u16) and its data: 4 bytes for VT_I4, VT_INT,
// VT_UI4 and VT_ERROR, 2 for VT_BOOL, 1 for VT_UI1, a BSTR as a null flag
// (u8), a unit count (u32) and the units; an interface as the object id the
// connection gave it (u64, 0 for null); an array as its element type, its
// dimension count (u16), each dimension's count (u32) and lower bound (i32)
// left-most first, then its elements; a reference (VT_BYREF) as the value it
// points at. Anything else, a count beyond the bytes left, values nested
// deeper than kMaxDepth or bytes left over make the frame malformed, and a
// malformed frame ends the connection it came on.
#pragma once

#include "qvcom/oaidl.h"

#include "qv/socket_reader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvcom::wire
{

inline constexpr uint32_t kMaxFrame = 64u << 20;
inline constexpr int kMaxDepth = 8;

enum FrameKind : uint32_t {
    kCall = 1,
    kReply = 2,
    kRelease = 3,
};

#pragma pack(push, 1)
struct FrameHeader {
    uint32_t length;
    uint32_t kind;
    uint64_t callId;
};
#pragma pack(pop)

// How interfaces cross: the sender names an object by an id it serves (the
// connection then holds a reference for the peer), the receiver turns an id
// into a proxy (with a reference the receiver owns). Null hooks refuse
// interfaces (encode fails, decode finds the frame malformed).
struct ObjectMapper {
    std::function<bool(IUnknown *object, uint64_t &id)> export_object;
    std::function<IUnknown *(uint64_t id)> import_object;
};

// Bytes a value of base type `vt` takes where a reference points at it:
// the scalars' sizes, a pointer's for strings, interfaces and arrays, a
// VARIANT's for VT_VARIANT.
size_t value_bytes(VARTYPE vt);

// Appends `value` to `out`; false for a type that cannot cross.
bool encode_value(const VARIANT &value, std::string &out, const ObjectMapper &mapper);

// Reads values from a frame's payload, never past its end: from a payload
// in memory, or in place from the socket it arrives on, each string's
// units going straight from the socket into the string.
class Reader
{
public:
    Reader(const void *data, size_t size) : m_at(static_cast<const uint8_t *>(data)), m_end(m_at + size) {}
    // The next `size` bytes of `in`, which only this reader reads meanwhile.
    Reader(qv::SocketReader &in, size_t size) : m_in(&in), m_left(size) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    bool u8(uint8_t &v) { return bytes(&v, 1); }
    bool u16(uint16_t &v) { return bytes(&v, 2); }
    bool u32(uint32_t &v) { return bytes(&v, 4); }
    bool u64(uint64_t &v) { return bytes(&v, 8); }
    bool bytes(void *to, size_t n);
    size_t left() const { return m_in != nullptr ? m_left : static_cast<size_t>(m_end - m_at); }
    // A value into `value` (which owns nothing yet; on failure it is
    // VT_EMPTY and what was read is freed).
    bool value(VARIANT &value, const ObjectMapper &mapper, int depth = 0);
    // The same, its VARTYPE `vt` read already.
    bool value_of_type(uint16_t vt, VARIANT &value, const ObjectMapper &mapper, int depth = 0);
    // Reading from a socket: whether the socket failed or ended (rather than
    // the payload being malformed), and the rest of the payload skipped
    // after a malformed value, so that the socket stands at the next frame.
    bool broken() const { return m_broken; }
    bool skip_rest();

private:
    const uint8_t *m_at = nullptr;
    const uint8_t *m_end = nullptr;
    qv::SocketReader *m_in = nullptr;
    size_t m_left = 0;
    bool m_broken = false;
};

// The arguments of a call as the server's dispatcher takes them: references
// point into storage this block owns and frees.
class CallArgs
{
public:
    CallArgs() = default;
    ~CallArgs();
    CallArgs(const CallArgs &) = delete;
    CallArgs &operator=(const CallArgs &) = delete;
    // Reads `count` arguments; false for a malformed frame.
    bool read(Reader &reader, uint32_t count, const ObjectMapper &mapper);
    DISPPARAMS params();
    // The values the references point at (the out values of the reply), in
    // rgvarg order; plain arguments are not out values and are skipped.
    std::vector<const VARIANT *> out_values() const;

private:
    std::vector<VARIANT> m_values;
    std::vector<VARIANT> m_args;
};

struct Call {
    uint64_t object = 0;
    IID iid{};
    DISPID dispid = 0;
};

// A call frame with its arguments (rgvarg order, references by value); false
// when an argument cannot cross or the frame would exceed kMaxFrame.
bool encode_call(uint64_t callId, const Call &call, const VARIANT *args, uint32_t count, std::string &frame,
                 const ObjectMapper &mapper);
bool decode_call(const std::string &payload, Call &call, CallArgs &args, const ObjectMapper &mapper);

// Frames written straight from the caller's values to a stream socket,
// without a copy of the frame: small pieces gathered in `buffer` (reused
// from frame to frame), strings of 128 units and more sent from where they
// lie, up to a thousand pieces in one send. The caller keeps other writers
// off the socket
// meanwhile. Refused: a value cannot cross or the frame would exceed
// kMaxFrame, and nothing was written; Broken: the socket failed, or an
// object could not be exported (its connection closed), with part of the
// frame written.
enum class Sent { Done, Refused, Broken };
Sent send_call(int fd, std::string &buffer, uint64_t callId, const Call &call, const VARIANT *args,
               uint32_t count, const ObjectMapper &mapper);

// A reply frame: the HRESULT, the error text (may be null) and the out values.
bool encode_reply(uint64_t callId, HRESULT hr, BSTR text, const std::vector<const VARIANT *> &outs,
                  std::string &frame, const ObjectMapper &mapper);
Sent send_reply(int fd, std::string &buffer, uint64_t callId, HRESULT hr, BSTR text,
                const std::vector<const VARIANT *> &outs, const ObjectMapper &mapper);
// `outs` receives values the caller clears; `text` a BSTR the caller frees.
// The payload read whole, with nothing left over.
bool decode_reply(const std::string &payload, HRESULT &hr, BSTR &text, std::vector<VARIANT> &outs,
                  const ObjectMapper &mapper);
bool decode_reply(Reader &payload, HRESULT &hr, BSTR &text, std::vector<VARIANT> &outs,
                  const ObjectMapper &mapper);

} // namespace qvcom::wire
