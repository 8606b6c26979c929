// Call and reply frames: values round-trip, out values travel with failures,
// interfaces go through the connection's mapper, and cut or random frames are
// refused without a crash or a leak.
#include "qvcom/wire.h"

#include "counted_object.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace wire_test
{

using namespace qvcom::wire;

using qvcomtest::i4;
using qvcomtest::text;

// The decoders take what follows the header, so tests that work on frames in memory strip it
// first.
std::string payload_of(const std::string &frame)
{
    return frame.substr(sizeof(FrameHeader));
}

// A mapper over one object: it exports as id 7 and imports 7 as itself.
struct OneObject {
    // The mapper's functions capture this, so a OneObject has to stay where it was constructed.
    qvcomtest::CountedObject object;
    ObjectMapper mapper{[this](IUnknown *o, uint64_t &id) {
                            id = 7;
                            // The return value decides whether the object can be exported; the id
                            // is written either way and means nothing after a false.
                            return o == static_cast<IUnknown *>(&object);
                        },
                        [this](uint64_t id) -> IUnknown * {
                            if (id != 7)
                                return nullptr;
                            // Each import hands out a reference of its own, which whoever holds
                            // the decoded value has to release. The tests find a missing release
                            // by looking at refs.
                            object.AddRef();
                            return &object;
                        }};
};

TEST(Wire, ArgumentsRoundTripWithReferencesIntoTheirStorage)
{
    OneObject one;
    // Big on purpose: 8192 strings of 300 characters, two bytes each, are 4,915,200 bytes of text,
    // the bound the frame's size is checked against.
    SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, 8192);
    for (int32_t i = 0; i < 8192; ++i) {
        VARIANT v = text(std::u16string(300, static_cast<char16_t>(u'a' + i % 26)));
        SafeArrayPutElement(array, &i, &v);
        // The array took a copy of its own, so the local string is freed in each round.
        VariantClear(&v);
    }
    VARIANT arrayArg;
    VariantInit(&arrayArg);
    arrayArg.vt = VT_ARRAY | VT_VARIANT;
    arrayArg.parray = array;
    int32_t out = 5;
    BSTR outText = nullptr;
    VARIANT args[7];
    // The helper sets the tag, and the next line puts the pointer over the number. The same is
    // done for each value here that is not a number.
    args[0] = i4(VT_BYREF | VT_I4, 0);
    args[0].plVal = &out;
    args[1] = i4(VT_BYREF | VT_BSTR, 0);
    args[1].pbstrVal = &outText;
    args[2] = text(std::u16string(u"a\0b", 3));
    args[3] = i4(VT_UI4, 0x7FFFFFFF);
    args[4] = i4(VT_INT, -3);
    args[5] = i4(VT_DISPATCH, 0);
    // Borrowed without AddRef, which is why the cleanup at the end passes over VT_DISPATCH.
    args[5].pdispVal = &one.object;
    args[6] = arrayArg;
    Call call{99, IID_IDispatch, 4};
    std::string frame;
    ASSERT_TRUE(encode_call(1, call, args, 7, frame, one.mapper));
    EXPECT_GT(frame.size(), 8192u * 600u);

    Call got;
    {
        // The inner block ends this object's life before the final count of references; the
        // replies must be encoded within it, as outs points into its storage.
        CallArgs decoded;
        ASSERT_TRUE(decode_call(payload_of(frame), got, decoded, one.mapper));
        EXPECT_EQ(got.object, 99u);
        EXPECT_EQ(got.dispid, 4);
        DISPPARAMS p = decoded.params();
        ASSERT_EQ(p.cArgs, 7u);
        EXPECT_EQ(p.rgvarg[0].vt, VT_BYREF | VT_I4);
        EXPECT_EQ(*p.rgvarg[0].plVal, 5);
        *p.rgvarg[0].plVal = 42;                             // the server's out value
        *p.rgvarg[1].pbstrVal = SysAllocString(u"out text"); // owned by the block now
        EXPECT_EQ(std::u16string(p.rgvarg[2].bstrVal, SysStringLen(p.rgvarg[2].bstrVal)),
                  std::u16string(u"a\0b", 3));
        EXPECT_EQ(p.rgvarg[3].ulVal, 0x7FFFFFFFu);
        EXPECT_EQ(p.rgvarg[4].vt, VT_INT);
        EXPECT_EQ(p.rgvarg[5].pdispVal, &one.object);
        // One reference is the object's own and one came from importing id 7.
        EXPECT_EQ(one.object.refs, 2u);
        VARIANT last;
        // The last element: it can only be right if everything before it was read with the right
        // length.
        int32_t index = 8191;
        ASSERT_EQ(SafeArrayGetElement(p.rgvarg[6].parray, &index, &last), S_OK);
        EXPECT_EQ(SysStringLen(last.bstrVal), 300u);
        VariantClear(&last);

        // Only the two arguments passed by reference count as out values, in the order of the
        // arguments: first the number 42, then the text.
        std::vector<const VARIANT *> outs = decoded.out_values();
        ASSERT_EQ(outs.size(), 2u);
        std::string reply;
        BSTR why = SysAllocString(u"the array refused it");
        // The reply reports a failure and still carries its out values, since a method may have
        // written some before it failed.
        ASSERT_TRUE(encode_reply(1, E_FAIL, why, outs, reply, one.mapper));
        SysFreeString(why);
        HRESULT hr = S_OK;
        BSTR gotText = nullptr;
        std::vector<VARIANT> values;
        ASSERT_TRUE(decode_reply(payload_of(reply), hr, gotText, values, one.mapper));
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(std::u16string(gotText), u"the array refused it");
        SysFreeString(gotText);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0].lVal, 42);
        EXPECT_EQ(std::u16string(values[1].bstrVal), u"out text");
        for (VARIANT &v : values)
            VariantClear(&v);
    }
    EXPECT_EQ(one.object.refs, 1u); // the decoded block released its proxy
    // References point at locals of this test and the interface is borrowed, so only the strings,
    // the array and the numbers are cleared.
    for (VARIANT &v : args)
        if (!(v.vt & VT_BYREF) && v.vt != VT_DISPATCH)
            VariantClear(&v);
}

TEST(Wire, AnUnsetOutValueArrivesEmpty)
{
    VARIANT unset;
    VariantInit(&unset);
    std::string reply;
    // No interface crosses here, so an empty mapper will do.
    ASSERT_TRUE(encode_reply(2, S_OK, nullptr, {&unset}, reply, {}));
    HRESULT hr = E_FAIL;
    // Neither null nor a usable pointer: the check below passes only if the decoder itself writes
    // null when the reply has no text.
    BSTR why = reinterpret_cast<BSTR>(1);
    std::vector<VARIANT> values;
    ASSERT_TRUE(decode_reply(payload_of(reply), hr, why, values, {}));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(why, nullptr);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].vt, VT_EMPTY);
}

// An out array the caller leaves empty goes out and comes back as none.
TEST(Wire, AMissingArrayCrossesAsNone)
{
    // The reference is valid and what it points at is null. That differs from a null reference,
    // which the encoder refuses.
    SAFEARRAY *none = nullptr;
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
    out.pparray = &none;
    Call call{1, IID_IDispatch, 14};
    std::string frame;
    OneObject one;
    ASSERT_TRUE(encode_call(1, call, &out, 1, frame, one.mapper));
    Call got;
    CallArgs decoded;
    ASSERT_TRUE(decode_call(payload_of(frame), got, decoded, one.mapper));
    DISPPARAMS params = decoded.params();
    ASSERT_EQ(params.cArgs, 1u);
    EXPECT_EQ(params.rgvarg[0].vt, VT_BYREF | VT_ARRAY | VT_VARIANT);
    // The decoded argument again refers to a slot holding null, so the called method has somewhere
    // to put an array.
    EXPECT_EQ(*params.rgvarg[0].pparray, nullptr);
}

TEST(Wire, RefusesWhatCannotCross)
{
    qvcomtest::CountedObject object;
    // One value for each ground of refusal: an interface without a mapper, a type the format does
    // not carry, and a reference to nothing.
    VARIANT cases[3];
    cases[0] = i4(VT_UNKNOWN, 0);
    cases[0].punkVal = &object; // no mapper
    cases[1] = i4(VARTYPE(2), 0);
    cases[2] = i4(VT_BYREF | VT_I4, 0);
    cases[2].plVal = nullptr;
    for (const VARIANT &v : cases) {
        // Filled beforehand to show that a refused value leaves no partial bytes behind what was
        // already encoded.
        std::string out = "kept";
        EXPECT_FALSE(encode_value(v, out, {}));
        EXPECT_EQ(out, "kept");
    }
}

TEST(Wire, CutAndRandomFramesAreRefused)
{
    OneObject one;
    // Its three strings are never set, so the frame also carries null strings.
    SAFEARRAY *array = SafeArrayCreateVector(VT_BSTR, 0, 3);
    VARIANT args[3];
    args[0] = text(u"echo");
    args[1] = i4(VT_ARRAY | VT_BSTR, 0);
    args[1].parray = array;
    args[2] = i4(VT_UNKNOWN, 0);
    args[2].punkVal = &one.object;
    std::string frame;
    ASSERT_TRUE(encode_call(3, Call{1, IID_IDispatch, 1}, args, 3, frame, one.mapper));
    std::string payload = payload_of(frame);
    // Tries every proper prefix, from empty to one byte short. A cut may fall after some arguments
    // have been decoded, and those must be released again; the count of references further down
    // covers the interface.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        Call call;
        CallArgs decoded;
        EXPECT_FALSE(decode_call(payload.substr(0, cut), call, decoded, one.mapper)) << cut;
    }
    Call call;
    {
        CallArgs decoded;
        EXPECT_FALSE(decode_call(payload + "x", call, decoded, one.mapper)); // bytes left over
    }
    // A fixed seed, so a round that fails will fail again in the next run.
    std::mt19937 random(81);
    for (int round = 0; round < 2000; ++round) {
        std::string noise = payload;
        for (int flips = 0; flips < 4; ++flips)
            noise[random() % noise.size()] = static_cast<char>(random());
        // Odd rounds are also cut to a length between zero and the whole; even rounds keep their
        // length, so that damaged contents get past the checks on size.
        if (round % 2)
            noise.resize(random() % (noise.size() + 1));
        CallArgs decoded;
        decode_call(noise, call, decoded, one.mapper); // refused or read: never a crash or leak
        HRESULT hr;
        BSTR why = nullptr;
        std::vector<VARIANT> values;
        // Only a successful decode leaves something to free. After a refusal the test frees
        // nothing, so whatever the decoder kept would show as a leak.
        if (decode_reply(noise, hr, why, values, one.mapper)) {
            SysFreeString(why);
            for (VARIANT &v : values)
                VariantClear(&v);
        }
    }
    // The noise may still have imported the object in some rounds; each of those references must
    // be gone by now.
    EXPECT_EQ(one.object.refs, 1u);
    // Counts that promise more than the frame holds allocate nothing.
    std::string huge(sizeof(uint64_t) + sizeof(IID) + 4, '\0');
    // After 8 + 16 + 4 = 28 zero bytes comes a count that reads as 0x7FFFFFFF in little-endian
    // order, with nothing behind it.
    huge += std::string("\xFF\xFF\xFF\x7F", 4);
    CallArgs decoded;
    EXPECT_FALSE(decode_call(huge, call, decoded, one.mapper));
    // The third argument borrows the object and is left alone; the second owns the array made
    // above.
    VariantClear(&args[0]);
    VariantClear(&args[1]);
}

// What a socket pair's far end receives, read on a thread of its own while
// `write(fd)` writes to the near end, which is then closed.
template <typename Write> std::string received(Write &&write)
{
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string got;
    // Without a second thread, a frame larger than the socket's buffer would block the writer for
    // good, as nobody would be reading.
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<size_t>(n));
    });
    write(fds[0]);
    ::close(fds[0]);
    // The reader stops when read returns 0, which needs the near end closed first; joining before
    // that would wait forever. Only after the join may got be used here.
    reader.join();
    ::close(fds[1]);
    return got;
}

// A SAFEARRAY of VARIANTs holding `count` strings of lengths around the
// size at which a string is sent from where it lies.
VARIANT strings_array(int32_t count)
{
    // The caller owns the array and frees it with VariantClear.
    VARIANT array = i4(VT_ARRAY | VT_VARIANT, 0);
    array.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // Every 97th element is a number, so the types are mixed. The others have (i * 37) % 700
        // characters: 37 for i = 1, 52 for i = 96, none for i = 700 and never more than 699.
        VARIANT v = i % 97 == 0 ? i4(VT_I4, i)
                                : text(std::u16string((i * 37) % 700, static_cast<char16_t>(u'a' + i % 26)));
        SafeArrayPutElement(array.parray, &i, &v);
        VariantClear(&v);
    }
    return array;
}

// The frames a socket carries are the frames built in memory, byte for byte.
TEST(Wire, StreamedFramesAreTheBuiltFrames)
{
    OneObject one;
    VARIANT values[4] = {i4(VT_I4, 7), text(std::u16string(u"a\0b", 3)), strings_array(4000),
                         i4(VT_DISPATCH, 0)};
    values[3].pdispVal = &one.object;
    // Pointers into values, which therefore has to outlive every encode and send below.
    std::vector<const VARIANT *> outs;
    for (const VARIANT &v : values)
        outs.push_back(&v);
    BSTR why = SysAllocString(u"the array refused it");
    std::string call, reply;
    ASSERT_TRUE(encode_call(5, Call{3, IID_IDispatch, 2}, values, 4, call, one.mapper));
    ASSERT_TRUE(encode_reply(6, E_FAIL, why, outs, reply, one.mapper));
    // Shared by the sends, so bytes left from one frame would show up in the next.
    std::string buffer;
    EXPECT_EQ(
        received([&](int fd) {
            // Number, call and arguments must equal those given to encode_call above, and the call
            // must go before the reply, since the two are compared as one string.
            EXPECT_EQ(send_call(fd, buffer, 5, Call{3, IID_IDispatch, 2}, values, 4, one.mapper), Sent::Done);
            EXPECT_EQ(send_reply(fd, buffer, 6, E_FAIL, why, outs, one.mapper), Sent::Done);
        }),
        call + reply);
    // What cannot cross writes nothing.
    VARIANT cannot = i4(VARTYPE(2), 0);
    EXPECT_EQ(received([&](int fd) {
                  // The large array stands before the value that cannot cross, so a sender that
                  // wrote as it went would already have sent part of it. Receiving nothing shows
                  // that the refusal comes before the first byte.
                  EXPECT_EQ(send_reply(fd, buffer, 7, S_OK, nullptr, {&values[2], &cannot}, one.mapper),
                            Sent::Refused);
              }),
              "");
    SysFreeString(why);
    // The number owns nothing and the interface is borrowed, so only the text and the array are
    // cleared.
    VariantClear(&values[1]);
    VariantClear(&values[2]);
}

// A reply read from its socket: its values arrive whole, a malformed one
// is skipped to the frame that follows, and a socket that ends inside a
// frame is told apart from a malformed frame.
TEST(Wire, RepliesAreDecodedFromTheirSocket)
{
    VARIANT array = strings_array(3000);
    std::string good, bad;
    ASSERT_TRUE(encode_reply(1, S_OK, nullptr, {&array}, good, {}));
    ASSERT_TRUE(encode_reply(2, S_OK, nullptr, {&array}, bad, {}));
    // Only the count changes. The length in the header stays right, and that is what lets the
    // reader find the end of the malformed frame.
    bad[sizeof(FrameHeader) + 4 + 5] = 2; // two out values where one follows
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The order sets what each round of the loop expects: first malformed, then whole, then cut
    // off halfway, where the header is still complete.
    std::string sent = bad + good + good.substr(0, good.size() / 2);
    // Written from another thread because the frames may exceed what the socket buffers. It uses
    // sent and fds by reference, so both must last until the join.
    std::thread writer([&] {
        qv::write_all(fds[0], sent.data(), sent.size());
        ::close(fds[0]);
    });
    qv::SocketReader in(fds[1]);
    for (int frame = 0; frame < 3; ++frame) {
        FrameHeader header{};
        ASSERT_TRUE(in.read(&header, sizeof header));
        // A new Reader for each frame, limited to that frame's length, over the one SocketReader
        // that keeps the position in the stream.
        Reader r(in, header.length);
        HRESULT hr = E_FAIL;
        BSTR why = nullptr;
        std::vector<VARIANT> values;
        bool decoded = decode_reply(r, hr, why, values, {});
        if (frame == 0) {
            EXPECT_FALSE(decoded);
            EXPECT_TRUE(values.empty());
            // Moves past the rest of the refused frame; otherwise the next header would be read
            // from the middle of it.
            EXPECT_TRUE(r.skip_rest());
        } else if (frame == 1) {
            ASSERT_TRUE(decoded);
            ASSERT_EQ(values.size(), 1u);
            VARIANT v;
            // Covers both kinds and both ends: 0 and 97 are numbers, the others strings, and 2999
            // is the last element.
            for (int32_t i : {0, 1, 96, 97, 1234, 2999}) {
                VARIANT expected;
                ASSERT_EQ(SafeArrayGetElement(array.parray, &i, &expected), S_OK);
                ASSERT_EQ(SafeArrayGetElement(values[0].parray, &i, &v), S_OK);
                ASSERT_EQ(v.vt, expected.vt) << i;
                if (v.vt == VT_BSTR)
                    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)),
                              std::u16string(expected.bstrVal, SysStringLen(expected.bstrVal)))
                        << i;
                else
                    EXPECT_EQ(v.lVal, expected.lVal);
                // Both elements are copies made by SafeArrayGetElement, so they are cleared in
                // each round, apart from their arrays.
                VariantClear(&v);
                VariantClear(&expected);
            }
            VariantClear(&values[0]);
        } else {
            EXPECT_FALSE(decoded);
            // Here the stream itself has ended, so there is no next frame to skip to. A caller can
            // go on after a malformed frame but not after this.
            EXPECT_TRUE(r.broken());
            EXPECT_FALSE(r.skip_rest());
        }
    }
    writer.join();
    ::close(fds[1]);
    VariantClear(&array);
}

} // namespace wire_test
