// CTLD elements: their headers, the bounded walk over a tree of them, and the
// host registration's reading of an AAQ reply and building of the AAS
// register command.
#include "mpx_ctld.h"

#include <cstdio>
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_hostreg.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "zarvo_log.h"

// Reads and writes elements made of a control byte, a tag, a length and data, and uses them to
// take in an array's AAQ reply and to produce the register command. Reading goes from
// MpxDecodeInitInfo through MpxCtldWalk, which checks each element before VisitInitInfo copies its
// value into the path's storage system. Writing goes the other way: MpxBuildRegisterCmd puts items
// behind a gap of MPX_CTLD_MAX_HEADER bytes, and MpxCtldWrap closes the gap once the content's
// length is known. The storage system record links the two, since the type, options and host id
// taken from a reply are sent back in the command. Its lock guards the version and host id texts
// while they are copied.
#define CTLD_NESTED 0x20u
// The size counts the closing NUL, so a stored host id keeps at most 63 characters. The heap
// buffer and the stack copies share it, which lets whole buffers be copied between them.
#define HOST_ID_BYTES 64u

// ---- headers -------------------------------------------------------------------------------------------

uint32_t MpxCtldDecode(const uint8_t *buffer, MpxCtldElement *element, uint64_t size)
{
    if (buffer == nullptr || element == nullptr || size == 0)
        return 0;
    uint8_t control = buffer[0];
    // The control byte alone fixes the header's size. For the bytes 44 01 02 00 05, 0x44 gives 2
    // tag bytes and 2 length bytes, so the header is 5 bytes, the tag 0x102 and the length 5.
    uint32_t tagBytes = (control >> 6) + 1u;
    uint32_t lengthBytes = ((control >> 2) & 0x7u) + 1u;
    uint32_t header = 1u + tagBytes + lengthBytes;
    // This check must come before the loops below, because until here only the control byte is
    // known to lie inside the buffer.
    if (header > size)
        return 0;
    uint32_t tag = 0;
    for (uint32_t i = 0; i < tagBytes; i++)
        tag = tag << 8 | buffer[1 + i];
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; i++)
        length = length << 8 | buffer[1 + tagBytes + i];
    // The element is filled in only after the header has proved to fit, so a return of 0 leaves
    // the caller's element as it was.
    element->tagBytes = tagBytes;
    element->nested = (control & CTLD_NESTED) ? 1u : 0u;
    element->lengthBytes = lengthBytes;
    element->tag = tag;
    element->length = length;
    element->headerBytes = header;
    return header;
}

// Zero still takes one byte. Testing n against most first keeps the shift below the value's width:
// with most at 8 the largest shift is 56. For 0x102 the shift by 8 leaves 1 and the shift by 16
// leaves 0, so the answer is 2.
static uint32_t FewestBytes(uint64_t value, uint32_t most)
{
    uint32_t n = 1;
    while (n < most && (value >> (8 * n)) != 0)
        n++;
    return n;
}

uint32_t MpxCtldEncode(MpxCtldElement *element, uint8_t *buffer, uint64_t size)
{
    if (element == nullptr || buffer == nullptr)
        return 0;
    // The sizes are worked out from the values; whatever field sizes the caller left in the
    // element are ignored and replaced. Tag 0x102 with length 5 becomes 40 01 02 05, a header of 4
    // bytes.
    uint32_t tagBytes = FewestBytes(element->tag, 4);
    uint32_t lengthBytes = FewestBytes(element->length, 8);
    uint32_t header = 1u + tagBytes + lengthBytes;
    if (header > size)
        return 0;
    buffer[0] =
        (uint8_t)((tagBytes - 1) << 6 | (element->nested ? CTLD_NESTED : 0u) | (lengthBytes - 1) << 2);
    // The highest byte goes first: for a 2-byte tag 0x102 the shifts are 8 and 0, which write 01
    // and then 02.
    for (uint32_t i = 0; i < tagBytes; i++)
        buffer[1 + i] = (uint8_t)(element->tag >> (8 * (tagBytes - 1 - i)));
    for (uint32_t i = 0; i < lengthBytes; i++)
        buffer[1 + tagBytes + i] = (uint8_t)(element->length >> (8 * (lengthBytes - 1 - i)));
    element->tagBytes = tagBytes;
    element->lengthBytes = lengthBytes;
    element->headerBytes = header;
    return header;
}

int32_t MpxCtldPut(uint8_t *buffer, uint32_t size, uint32_t tag, uint32_t nested, const void *data,
                   uint32_t length)
{
    MpxCtldElement e{};
    e.tag = tag;
    e.nested = nested;
    e.length = length;
    uint32_t header = MpxCtldEncode(&e, buffer, size);
    // The sum is formed in 64 bits so that a length near the 32-bit limit cannot wrap and pass.
    // The header has been written by then, so a return of -1 may leave bytes changed in the
    // buffer.
    if (header == 0 || (uint64_t)header + length > size)
        return -1;
    // An element without data is a header alone, and the data pointer is not used for it.
    if (length != 0)
        memcpy(buffer + header, data, length);
    return (int32_t)(header + length);
}

// The buffer must hold MPX_CTLD_MAX_HEADER + length bytes even though the result is usually
// shorter. With 4 content bytes and tag 0x13 the header takes 3 bytes, the content moves from
// offset 13 to offset 3, and 7 is returned.
int32_t MpxCtldWrap(uint8_t *buffer, uint32_t tag, uint32_t nested, uint32_t length)
{
    MpxCtldElement e{};
    e.tag = tag;
    e.nested = nested;
    e.length = length;
    // The content sits after the largest header: the real one is never
    // longer, so the move goes downwards inside the same bytes.
    uint32_t header = MpxCtldEncode(&e, buffer, MPX_CTLD_MAX_HEADER);
    // Source and target overlap as soon as the content is longer than the distance it moves, so
    // this has to be a memmove.
    memmove(buffer + header, buffer + MPX_CTLD_MAX_HEADER, length);
    return (int32_t)(header + length);
}

// ---- the walk ------------------------------------------------------------------------------------------

uint32_t MpxCtldWalk(const uint8_t *buffer, uint64_t length, MpxCtldVisitFn visit, void *context)
{
    // The ends of the containers around the walk's place, the whole buffer
    // outermost.
    const uint8_t *ends[MPX_CTLD_MAX_DEPTH + 1];
    // Index of the innermost open container in ends. An inner end never lies beyond the one
    // outside it, because each element is checked against its parent before it is entered.
    uint32_t depth = 0;
    ends[0] = buffer + length;
    const uint8_t *at = buffer;
    for (;;) {
        // Several containers can end at the same byte, so this closes as many as needed. An empty
        // container is closed here as well, right after it was entered.
        while (depth > 0 && at == ends[depth])
            depth--;
        // The loop above stops at a matching end only at depth 0, so this is the end of the whole
        // buffer. A buffer of length 0 ends here without a visit.
        if (at == ends[depth])
            return 0;
        uint64_t remaining = (uint64_t)(ends[depth] - at);
        MpxCtldElement e;
        // The subtraction cannot wrap, because a successful decode means the header fits in
        // remaining. Comparing lengths, instead of adding e.length to a pointer, keeps a huge
        // length from wrapping the address.
        if (MpxCtldDecode(at, &e, remaining) == 0 || e.length > remaining - e.headerBytes)
            return MPX_HOSTREG_BAD_REPLY;
        const uint8_t *data = at + e.headerBytes;
        uint32_t code = visit(context, &e, at, data, remaining, depth);
        if (code != 0)
            return code;
        // Initiator info is entered by its tag too, since PutInitiatorInfo writes that container
        // without the nested bit and a test of the bit alone would skip its children.
        if (e.nested || e.tag == MPX_CTLD_INITIATOR_INFO) {
            // The array has one slot more than the maximum depth, for the buffer itself, so index
            // MPX_CTLD_MAX_DEPTH is the last valid one. A container met at that depth has already
            // been visited when the walk fails.
            if (depth == MPX_CTLD_MAX_DEPTH)
                return MPX_HOSTREG_BAD_REPLY;
            ends[++depth] = data + e.length;
            at = data;
        } else {
            at = data + e.length;
        }
    }
}

// ---- the AAQ reply ---------------------------------------------------------------------------------------

// Copies a text of `length` bytes that need not end in a NUL into a field
// of `size` bytes, cut to fit.
static void CopyText(char *field, uint32_t size, const uint8_t *text, uint64_t length)
{
    // One byte is kept for the NUL, so size must be at least 1. A 100-byte text going into a
    // 64-byte field is cut to 63 bytes.
    uint64_t n = length < size - 1 ? length : size - 1;
    // The text may also end before its element does; what follows the first NUL is dropped.
    const void *nul = memchr(text, 0, n);
    if (nul != nullptr)
        n = (uint64_t)(static_cast<const uint8_t *>(nul) - text);
    memcpy(field, text, n);
    field[n] = '\0';
}

// Whether the array's record of the host name matches a stored name over the
// record's length, case-insensitively.
static int32_t NameMatches(const uint8_t *record, uint64_t length, const uint8_t *name)
{
    // The upper limit keeps the loop inside the stored name's field, and an empty record matches
    // nothing.
    if (length == 0 || length > MPX_HOSTREG_NAME_BYTES)
        return 0;
    for (uint64_t i = 0; i < length; i++) {
        uint8_t a = record[i], b = name[i];
        // Both sides are folded by hand and for ASCII letters only, so the result does not depend
        // on a locale.
        if (a >= 'A' && a <= 'Z')
            a = (uint8_t)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = (uint8_t)(b - 'A' + 'a');
        if (a != b)
            return 0;
        // Both bytes are zero here, so the names ended together and padding after the NUL does not
        // count.
        if (a == 0)
            return 1;
    }
    // A record without a NUL is compared only as far as it goes: a 3-byte "web" matches a stored
    // "web01".
    return 1;
}

// The comparison is exact and case-sensitive. For other storage systems VisitInitInfo passes over
// the host id in the reply.
static int32_t KeepsArrayHostId(const MpxStsys *stsys)
{
    return strcmp(stsys->name, "Vortagen") == 0 || strcmp(stsys->name, "ZEP") == 0 ||
           strcmp(stsys->name, "QUEND") == 0;
}

// Carried through the walk's untyped context pointer. It lives on MpxDecodeInitInfo's stack, so
// nothing may keep a pointer to it after the walk.
struct InitInfoWalk {
    MpxDevice *path;
    const uint8_t *data;
};

// Returns 0 in every case, so unknown tags and values that are too short are passed over and only
// a malformed element ends the walk. Values stored before such an element stay stored.
static uint32_t VisitInitInfo(void *context, const MpxCtldElement *e, const uint8_t *header,
                              const uint8_t *value, uint64_t remaining, uint32_t)
{
    auto *walk = static_cast<InitInfoWalk *>(context);
    MpxStsys *stsys = walk->path->stsys;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "DecodeInitInfo: pLocBuff=%p nCTLDLen=%d Ctrl: tag_bytes=%d nested=%d len_bytes=%d tag=0x%x "
                 "data len=%d",
                 (const void *)header, (int)remaining, (int)e->tagBytes, (int)e->nested, (int)e->lengthBytes,
                 e->tag, (int)e->length);
    // A container has no value of its own; its children arrive in later calls.
    if (e->nested || e->tag == MPX_CTLD_INITIATOR_INFO)
        return 0;
    char text[HOST_ID_BYTES];
    switch (e->tag) {
    case MPX_CTLD_INTERFACE_TYPE:
        // An element may have no data, so the length is tested before the first byte is read. The
        // byte kept here is what MpxBuildRegisterCmd sends back.
        if (e->length >= 1) {
            stsys->initiatorType = value[0];
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "AAQ Response: INTERFACE_TYPE initiator type 0x%02x", value[0]);
        }
        break;
    case MPX_CTLD_INTERFACE_OPTIONS:
        // The first four bytes are kept in the order they came, with no conversion, and extra
        // bytes are ignored.
        if (e->length >= 4) {
            memcpy(stsys->interfaceOptions, value, 4);
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "AAQ Response: INTERFACE_OPTIONS: bytes 0x%02x 0x%02x 0x%02x 0x%02x", value[0],
                         value[1], value[2], value[3]);
        }
        break;
    case MPX_CTLD_HOST_REG_VERSION:
        // The text is copied out under the lock, so the log line below can be written after the
        // lock is released.
        ZarvoPlatformLock(&stsys->stsysLock);
        CopyText(stsys->hostRegVersion, sizeof stsys->hostRegVersion, value, e->length);
        memcpy(text, stsys->hostRegVersion, sizeof stsys->hostRegVersion);
        ZarvoPlatformUnlock(&stsys->stsysLock);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAQ response: HOST_REG_VERSION=%s", text);
        break;
    case MPX_CTLD_HOSTNAME: {
        const uint8_t *canon = walk->data + MPX_HOSTREG_CANON;
        const uint8_t *host = walk->data + MPX_HOSTREG_HOSTNAME;
        // The canonical name is tried first, then the plain one. The result goes only to the log;
        // it changes no state and does not stop the walk.
        int32_t match = NameMatches(value, e->length, canon) || NameMatches(value, e->length, host);
        CopyText(text, sizeof text, value, e->length);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "AAQ response ctld hostname=%s record hostname=%.*s record canonical hostname=%.*s "
                     "nameMatch=%d",
                     text, (int)strnlen((const char *)host, MPX_HOSTREG_NAME_BYTES), (const char *)host,
                     (int)strnlen((const char *)canon, MPX_HOSTREG_NAME_BYTES), (const char *)canon,
                     (int)match);
        break;
    }
    case MPX_CTLD_HOST_ID:
        if (KeepsArrayHostId(stsys)) {
            char *fresh = nullptr;
            // The allocation may wait, so it is made before the lock is taken.
            if (stsys->arrayHostId == nullptr)
                fresh = static_cast<char *>(
                    ZarvoPlatformMalloc(HOST_ID_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
            ZarvoPlatformLock(&stsys->stsysLock);
            // Another caller may have stored a buffer since the first test. In that case fresh
            // stays set and is freed after the unlock, and the id goes into the buffer already
            // there.
            if (stsys->arrayHostId == nullptr) {
                stsys->arrayHostId = fresh;
                fresh = nullptr;
            }
            CopyText(stsys->arrayHostId, HOST_ID_BYTES, value, e->length);
            memcpy(text, stsys->arrayHostId, HOST_ID_BYTES);
            ZarvoPlatformUnlock(&stsys->stsysLock);
            if (fresh != nullptr)
                ZarvoPlatformFree(fresh);
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAQ Payload Host ID=%s", text);
        }
        break;
    case MPX_CTLD_HOW_REGISTERED:
        if (e->length >= 1) {
            // Only the value 1 is remembered. Any other value is logged and leaves the stored
            // state alone.
            if (value[0] == 1)
                stsys->howRegistered = 1;
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAQ response: HOW_REGISTERED 0x%02x",
                         value[0]);
        }
        break;
    default:
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "AAQ response: unknown tag=0x%x len=%d",
                     e->tag, (int)e->length);
        break;
    }
    return 0;
}

uint32_t MpxDecodeInitInfo(MpxDevice *path, const uint8_t *data, const uint8_t *reply, uint32_t length)
{
    if (path == nullptr || path->stsys == nullptr || data == nullptr || reply == nullptr)
        return MPX_HOSTREG_BAD_REPLY;
    // The walk accepts a reply of zero bytes, which returns 0 and changes nothing.
    InitInfoWalk walk = {path, data};
    return MpxCtldWalk(reply, length, VisitInitInfo, &walk);
}

// ---- the register command -----------------------------------------------------------------------------

// The length of a stored text of `width` bytes that need not end in a NUL.
static uint32_t TextLength(const void *text, uint32_t width)
{
    return (uint32_t)strnlen(static_cast<const char *>(text), width);
}

// Each case picks a value and its size, and one MpxCtldPut at the end writes them. An empty text
// is still written, as an element of length 0. The path and its storage system must not be null;
// MpxBuildRegisterCmd checks that for its calls.
int32_t MpxAddInitiatorInfoTag(MpxDevice *path, const uint8_t *data, uint32_t tag, uint8_t *buffer,
                               uint32_t length)
{
    MpxStsys *stsys = path->stsys;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "Intiator info: tag=0x%x ctld=%p buff=%p bufflen=%p", tag, (void *)buffer,
                 (const void *)data, (void *)(uintptr_t)length);
    const void *value = nullptr;
    uint32_t bytes = 0;
    char hostId[HOST_ID_BYTES];
    uint8_t how;
    switch (tag) {
    case MPX_CTLD_DEVICE_STRING:
        value = data + MPX_HOSTREG_DEVICE;
        bytes = TextLength(value, MPX_HOSTREG_DEVICE_BYTES);
        break;
    case MPX_CTLD_HOSTNAME:
        value = data + MPX_HOSTREG_CANON;
        bytes = TextLength(value, MPX_HOSTREG_NAME_BYTES);
        // The canonical name wins, and the plain host name stands in only when it is empty.
        if (bytes == 0) {
            value = data + MPX_HOSTREG_HOSTNAME;
            bytes = TextLength(value, MPX_HOSTREG_NAME_BYTES);
        }
        break;
    case MPX_CTLD_HOST_IP:
        value = MpxHostRegSlot(data, MPX_HOSTREG_SLOT_IP);
        bytes = TextLength(value, MPX_HOSTREG_SLOT_BYTES);
        break;
    case MPX_CTLD_DRIVER_VERSION:
        value = MpxHostRegSlot(data, MPX_HOSTREG_SLOT_DRIVER_VERSION);
        bytes = TextLength(value, MPX_HOSTREG_SLOT_BYTES);
        break;
    case MPX_CTLD_VENDOR_STRING:
        value = MpxHostRegSlot(data, MPX_HOSTREG_SLOT_VENDOR);
        bytes = TextLength(value, MPX_HOSTREG_SLOT_BYTES);
        break;
    // A host id kept from an AAQ reply goes out in place of the one in the registration data.
    case MPX_CTLD_HOST_ID:
        hostId[0] = '\0';
        ZarvoPlatformLock(&stsys->stsysLock);
        if (stsys->arrayHostId != nullptr)
            memcpy(hostId, stsys->arrayHostId, sizeof hostId);
        ZarvoPlatformUnlock(&stsys->stsysLock);
        if (stsys->arrayHostId != nullptr) {
            value = hostId;
            bytes = TextLength(hostId, sizeof hostId);
        } else {
            value = MpxHostRegSlot(data, MPX_HOSTREG_SLOT_HOST_ID);
            bytes = TextLength(value, MPX_HOSTREG_SLOT_BYTES);
        }
        break;
    case MPX_CTLD_HOW_REGISTERED:
        // This changes the stored state and not just the command: 1 and 3 stay, and any other
        // value becomes 5 and remains 5 for later commands.
        if (stsys->howRegistered != 1 && stsys->howRegistered != 3)
            stsys->howRegistered = 5;
        how = stsys->howRegistered;
        value = &how;
        bytes = 1;
        break;
    default:
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr, "Invalid intiator info: tag=0x%x", tag);
        break;
    }
    return MpxCtldPut(buffer, length, tag, 0, value, bytes);
}

// The order here is the order of the items in the command.
static const uint32_t kInitiatorInfoTags[] = {
    MPX_CTLD_DEVICE_STRING, MPX_CTLD_HOSTNAME, MPX_CTLD_HOST_IP,        MPX_CTLD_DRIVER_VERSION,
    MPX_CTLD_VENDOR_STRING, MPX_CTLD_HOST_ID,  MPX_CTLD_HOW_REGISTERED,
};

// The initiator-info container at `buffer`: its bytes, or -1.
static int32_t PutInitiatorInfo(MpxDevice *path, const uint8_t *data, uint8_t *buffer, uint32_t size)
{
    // Without this test, size - at below would wrap to a huge number for a small buffer.
    if (size < MPX_CTLD_MAX_HEADER)
        return -1;
    uint32_t at = MPX_CTLD_MAX_HEADER;
    for (uint32_t tag : kInitiatorInfoTags) {
        int32_t n = MpxAddInitiatorInfoTag(path, data, tag, buffer + at, size - at);
        if (n < 0)
            return -1;
        at += (uint32_t)n;
    }
    // The nested bit is left clear although the content consists of elements; MpxCtldWalk
    // recognises this container by its tag.
    int32_t n = MpxCtldWrap(buffer, MPX_CTLD_INITIATOR_INFO, 0, at - MPX_CTLD_MAX_HEADER);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Interface Info: CTLD pCmdBuff=%p len=%d",
                 (void *)buffer, (int)n);
    MpxLogDump(ZX_LOG_DEBUG, "Initiator Info: ", buffer, (uint32_t)n);
    return n;
}

// While it is being built the command needs room for two gaps of 13 bytes, its own and the one
// inside PutInitiatorInfo, so length must be larger than the finished command. A return of 0 may
// leave the buffer partly written.
uint32_t MpxBuildRegisterCmd(MpxDevice *path, const uint8_t *data, uint8_t *buffer, uint32_t length)
{
    if (path == nullptr || path->stsys == nullptr || data == nullptr || buffer == nullptr ||
        length < MPX_CTLD_MAX_HEADER)
        return 0;
    MpxStsys *stsys = path->stsys;
    uint32_t at = MPX_CTLD_MAX_HEADER;
    // The type takes 4 bytes, control, tag, length and value, so it fills offsets 13 to 16 and the
    // options start at 17.
    int32_t type = MpxCtldPut(buffer + at, length - at, MPX_CTLD_INTERFACE_TYPE, 0, &stsys->initiatorType, 1);
    if (type < 0)
        return 0;
    int32_t options = MpxCtldPut(buffer + at + type, length - at - (uint32_t)type, MPX_CTLD_INTERFACE_OPTIONS,
                                 0, stsys->interfaceOptions, sizeof stsys->interfaceOptions);
    if (options < 0)
        return 0;
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Interface Opt: CTLD pCmdBuff=%p len=%d",
                 (void *)(buffer + at), (int)(type + options));
    MpxLogDump(ZX_LOG_DEBUG, "Initiator Type: ", buffer + at, (uint32_t)type);
    MpxLogDump(ZX_LOG_DEBUG, "Interface Option: ", buffer + at + type, (uint32_t)options);
    at += (uint32_t)(type + options);
    // The container closes its own gap, so its first byte follows the options directly and the
    // returned size is enough to move on.
    int32_t info = PutInitiatorInfo(path, data, buffer + at, length - at);
    if (info < 0)
        return 0;
    at += (uint32_t)info;
    int32_t n = MpxCtldWrap(buffer, MPX_CTLD_REGISTER_CMD, 1, at - MPX_CTLD_MAX_HEADER);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Register cmd: CTLD pCmdBuff=%p len=%d",
                 (void *)buffer, (int)n);
    MpxLogDump(ZX_LOG_DEBUG, "Register Cmd: ", buffer, (uint32_t)n);
    return (uint32_t)n;
}
