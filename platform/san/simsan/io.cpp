// The medium: READ CAPACITY, READ and WRITE (6, 10, 12, 16), SYNCHRONIZE
// CACHE, START STOP UNIT, and READ / WRITE BUFFER.
//
// Data lives in the LUN's sparse backing file. A write is in the file
// (pwrite done) before it is acknowledged, so it survives simsan ending at
// any moment; with FUA, or with the write cache off, it is also flushed to
// stable storage first, and SYNCHRONIZE CACHE flushes the file.
#include "san.h"
#include "target.h"

#include "qv/san/client.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace simsan
{
namespace
{

// READ BUFFER reports this size in a 24-bit field, so it has to stay below 16 MiB.
constexpr uint32_t kBufferCapacity = 64 * 1024;

// Gatekeepers are one block of zeros that cannot be written.
constexpr uint64_t kGatekeeperBlocks = 1;
constexpr uint32_t kGatekeeperBlockSize = 512;

// A snapshot of what a command needs from the LUN, so file I/O can run without the LUN's lock. The
// descriptor is borrowed, not duplicated, and must stay open until the command ends. It is -1 for
// a gatekeeper, which has no file.
struct Geometry {
    uint64_t blocks;
    uint32_t blockSize;
    int fd;
    bool writeCache;
};

// Taking all the values under one lock keeps them consistent with each other. The caller must have
// a logical unit.
Geometry geometry(const Exchange &x)
{
    std::lock_guard lock(x.lu->mutex);
    if (x.lu->gatekeeper)
        return {kGatekeeperBlocks, kGatekeeperBlockSize, -1, true};
    return {x.lu->blocks(), x.lu->config.blockSize, x.lu->fd, x.lu->writeCache};
}

// Loops because pread may return less than asked or be interrupted by a signal. On false the
// buffer may be partly filled and must not be sent.
bool read_at(int fd, uint8_t *buffer, size_t length, uint64_t offset)
{
    while (length) {
        ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // Past the end of a file that has not grown to the LUN's size.
            std::memset(buffer, 0, length);
            return true;
        }
        buffer += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// On false the start of the range may already be in the file, since earlier passes of the loop are
// not undone.
bool write_at(int fd, const uint8_t *buffer, size_t length, uint64_t offset)
{
    while (length) {
        ssize_t n = pwrite(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of zero counts as failure; retrying it could loop forever without progress.
        if (n <= 0)
            return false;
        buffer += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

// The one decoder of addresses and lengths for all the CDB sizes. It returns false for other
// opcodes and for a CDB shorter than its opcode needs, leaving the outputs untouched. Cache
// synchronization is decoded too, with write false.
bool media_extent(const uint8_t *cdb, size_t length, uint64_t &lba, uint64_t &blocks, bool &write)
{
    switch (cdb[0]) {
    case op::kRead6:
    case op::kWrite6:
        if (length < 6)
            return false;
        // The address has 21 bits here; the mask drops the top three bits of byte 1, which are not
        // part of it.
        lba = get24(cdb + 1) & 0x1FFFFF;
        // A zero count means 256 blocks in the 6-byte form alone. In the longer forms zero means
        // no blocks.
        blocks = cdb[4] ? cdb[4] : 256;
        write = cdb[0] == op::kWrite6;
        return true;
    case op::kRead10:
    case op::kWrite10:
    case op::kSynchronizeCache10:
        if (length < 10)
            return false;
        lba = get32(cdb + 2);
        blocks = get16(cdb + 7);
        write = cdb[0] == op::kWrite10;
        return true;
    case op::kRead12:
    case op::kWrite12:
        if (length < 12)
            return false;
        lba = get32(cdb + 2);
        blocks = get32(cdb + 6);
        write = cdb[0] == op::kWrite12;
        return true;
    case op::kRead16:
    case op::kWrite16:
    case op::kSynchronizeCache16:
        if (length < 16)
            return false;
        lba = get64(cdb + 2);
        blocks = get32(cdb + 10);
        write = cdb[0] == op::kWrite16;
        return true;
    default:
        return false;
    }
}

// True for a read or write with a complete CDB. The synchronize opcodes are ruled out by name
// because media_extent accepts them as well, and the length is tested before cdb[0] is read.
bool quick_command(const uint8_t *cdb, size_t length)
{
    uint64_t lba, blocks;
    bool write;
    return length > 0 && cdb[0] != op::kSynchronizeCache10 && cdb[0] != op::kSynchronizeCache16 &&
           media_extent(cdb, length, lba, blocks, write);
}

void handle_read_capacity(Exchange &x)
{
    Geometry g = geometry(x);
    if (x.cdb[0] == op::kReadCapacity10) {
        std::vector<uint8_t> d(8, 0);
        // The reply carries the last address, not the count: 2048 blocks give 2047.
        uint64_t last = g.blocks - 1;
        // All ones tells the host that the address does not fit and that it must use READ CAPACITY
        // (16).
        put32(&d[0], last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
        put32(&d[4], g.blockSize);
        x.reply(std::move(d), 8);
        return;
    }
    uint32_t allocation = get32(&x.cdb[10]);
    // Bytes after the block size stay zero, so neither protection information nor thin
    // provisioning is announced.
    std::vector<uint8_t> d(32, 0);
    put64(&d[0], g.blocks - 1);
    put32(&d[8], g.blockSize);
    x.reply(std::move(d), allocation);
}

// The range and the size are both checked before any memory is allocated or the file is touched.
void handle_read_write(Exchange &x)
{
    uint64_t lba = 0, blocks = 0;
    bool write = false;
    if (!media_extent(x.cdb, x.cdbLength, lba, blocks, write)) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    Geometry g = geometry(x);
    // Written as a subtraction because lba + blocks could wrap in 64 bits. With 100 blocks,
    // address 90 and count 11 fails since 11 > 10, while address 100 with count 0 passes.
    if (lba > g.blocks || blocks > g.blocks - lba) {
        x.fail(sense::kLbaOutOfRange);
        return;
    }
    uint64_t bytes = blocks * g.blockSize;
    if (bytes > qv::san::kMaxTransferLength) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    // In a 6-byte CDB this bit belongs to the address, so FUA is looked for only in the longer
    // forms.
    bool fua = x.cdbLength >= 10 && (x.cdb[1] & 0x08);
    if (!write) {
        // Starts as zeros, which is the whole answer for a gatekeeper, as it has no file to read.
        std::vector<uint8_t> d(bytes, 0);
        if (g.fd >= 0 && bytes && !read_at(g.fd, d.data(), d.size(), lba * g.blockSize)) {
            x.fail(sense::kUnrecoveredReadError, lba);
            return;
        }
        x.data = std::move(d);
        return;
    }
    // A write of no blocks succeeds even on a gatekeeper, because this comes before the
    // write-protect check.
    if (bytes == 0)
        return;
    if (x.lu->gatekeeper) {
        x.fail(sense::kWriteProtected);
        return;
    }
    // The initiator must send every byte the CDB announces; a short data
    // phase writes nothing.
    if (x.dataOut.size() < bytes) {
        x.fail(sense::kDataPhaseError);
        return;
    }
    // The flush is reached only after the whole write succeeded. If either step fails, the sense
    // data carries the command's first address, not the exact block that failed.
    if (!write_at(g.fd, x.dataOut.data(), bytes, lba * g.blockSize) ||
        ((fua || !g.writeCache) && fdatasync(g.fd) != 0)) {
        x.fail(sense::kWriteError, lba);
        return;
    }
    // Set only on success, so a failed write reports no data as taken.
    x.dataOutTaken = static_cast<uint32_t>(bytes);
}

// The address range is validated but does not limit the flush, which covers the whole file. A
// gatekeeper has nothing to flush and succeeds.
void handle_synchronize_cache(Exchange &x)
{
    uint64_t lba = 0, blocks = 0;
    bool write = false;
    media_extent(x.cdb, x.cdbLength, lba, blocks, write);
    Geometry g = geometry(x);
    if (lba > g.blocks || blocks > g.blocks - lba) {
        x.fail(sense::kLbaOutOfRange);
        return;
    }
    if (g.fd >= 0 && fdatasync(g.fd) != 0)
        x.fail(sense::kWriteError);
}

// Changes just the stopped flag, which REQUEST SENSE turns into "start unit required". Byte 4 of
// 0x01 starts the LUN, 0x00 stops it, and 0x10 leaves it as it was.
void handle_start_stop(Exchange &x)
{
    uint8_t powerCondition = x.cdb[4] >> 4;
    if (powerCondition != 0)
        return; // power conditions change nothing on this target
    std::lock_guard lock(x.lu->mutex);
    x.lu->stopped = !(x.cdb[4] & 0x01);
}

// Stores data in the LUN's memory buffer, never in its file. The mode, the data phase and the
// bounds are all checked before the buffer changes.
void handle_write_buffer(Exchange &x)
{
    uint8_t mode = x.cdb[1] & 0x1F;
    uint8_t id = x.cdb[2];
    uint32_t offset = get24(&x.cdb[3]);
    uint32_t length = get24(&x.cdb[6]);
    if (id != 0 || (mode != 0x00 && mode != 0x02)) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    if (x.dataOut.size() < length) {
        x.fail(sense::kDataPhaseError);
        return;
    }
    // Mode 0 carries a 4-byte header before the data, which starts at 0.
    const uint8_t *data = x.dataOut.data();
    if (mode == 0x00) {
        // The length test also keeps the subtraction of the header below from wrapping.
        if (offset != 0 || length < 4) {
            x.fail(sense::kInvalidFieldInCdb);
            return;
        }
        data += 4;
        length -= 4;
    }
    // With offset 65000 there are 536 bytes left, so a length of 600 is refused. The offset test
    // comes first so that the subtraction cannot wrap.
    if (offset > kBufferCapacity || length > kBufferCapacity - offset) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    std::lock_guard lock(x.lu->mutex);
    // The buffer is allocated at full size on first use, so the copy below stays inside it for
    // every accepted offset and length.
    if (x.lu->buffer.size() < kBufferCapacity)
        x.lu->buffer.resize(kBufferCapacity, 0);
    std::memcpy(x.lu->buffer.data() + offset, data, length);
    // Read from the CDB again because length may have lost the 4-byte header, which was received
    // too.
    x.dataOutTaken = get24(&x.cdb[6]);
}

// The lock is held to the end because b refers to the LUN's own buffer while the reply is copied
// from it. A buffer never written reads as zeros.
void handle_read_buffer(Exchange &x)
{
    uint8_t mode = x.cdb[1] & 0x1F;
    uint8_t id = x.cdb[2];
    uint32_t offset = get24(&x.cdb[3]);
    uint32_t allocation = get24(&x.cdb[6]);
    if (id != 0) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    std::lock_guard lock(x.lu->mutex);
    if (x.lu->buffer.size() < kBufferCapacity)
        x.lu->buffer.resize(kBufferCapacity, 0);
    const std::vector<uint8_t> &b = x.lu->buffer;
    switch (mode) {
    case 0x00: { // header (capacity) and data
        if (offset != 0) {
            x.fail(sense::kInvalidFieldInCdb);
            return;
        }
        std::vector<uint8_t> d(4, 0);
        put24(&d[1], kBufferCapacity);
        append(d, b);
        x.reply(std::move(d), allocation);
        return;
    }
    case 0x02: // data
        if (offset > kBufferCapacity) {
            x.fail(sense::kInvalidFieldInCdb);
            return;
        }
        // An offset equal to the capacity is allowed and gives an empty reply.
        x.reply(std::vector<uint8_t>(b.begin() + offset, b.end()), allocation);
        return;
    case 0x03: { // descriptor: offset boundary 0, capacity
        std::vector<uint8_t> d(4, 0);
        put24(&d[1], kBufferCapacity);
        x.reply(std::move(d), allocation);
        return;
    }
    default:
        x.fail(sense::kInvalidFieldInCdb);
    }
}

} // namespace simsan
