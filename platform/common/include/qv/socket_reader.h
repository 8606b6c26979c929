// Reading a stream socket through a buffer: one read takes whatever the
// socket holds, so messages that arrive together (the replies or requests of
// a busy queue) cost one system call between them, and a small message with
// its header one in all. A large read goes from the socket straight to where
// the caller wants it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv
{

// Whole-buffer I/O on a descriptor: false on error or end of stream. The
// write is for sockets and never raises SIGPIPE.
bool read_all(int fd, void *data, size_t length);
bool write_all(int fd, const void *data, size_t length);

// One reader per socket, used by one thread at a time.
class SocketReader
{
public:
    explicit SocketReader(int fd, size_t capacity = 64 * 1024);
    SocketReader(const SocketReader &) = delete;
    SocketReader &operator=(const SocketReader &) = delete;

    // Exactly `length` bytes; false when the stream ends or fails first.
    bool read(void *to, size_t length);
    bool skip(size_t length);
    // Bytes received and not read yet: another message may be waiting.
    size_t buffered() const { return end_ - begin_; }
    // Waits until there is input to read (or the stream has ended) without
    // reading it. For a message that cannot be there yet (the reply to a
    // request just sent), it spares the read that would find nothing.
    // False when the wait failed.
    bool wait();
    // Looks for input for up to `look` without sleeping: true when there is
    // input to read (or the stream has ended) within it, so that no wait()
    // is needed. A reply that comes within the look spares the waiter its
    // wake-up.
    bool look_for_input(std::chrono::nanoseconds look);
    // Takes in what the socket holds now, without waiting: false when the
    // stream has ended or failed. *drained tells whether the socket held no
    // more than the buffer took.
    bool take_available(bool *drained);
    // With nothing buffered, receives in one read up to `head` bytes into the
    // buffer and what follows them straight into `tail` (at most
    // `tailLength`): the bulk of a message whose shape is known goes where
    // it is wanted without a copy. Waits for input as read() does. *inTail
    // is the number of bytes that went to `tail`; none go there when the
    // kernel cannot write to it, and what the socket holds is then left for
    // the reads that follow. False when the stream ended or failed.
    bool read_split(size_t head, void *tail, size_t tailLength, size_t *inTail);
    // Puts bytes read past the message they were wanted for back behind the
    // buffered ones, for the reads that follow.
    void unread(const void *data, size_t length);
    // The unread buffered bytes (buffered() of them).
    const uint8_t *peek() const { return buffer_.data() + begin_; }

private:
    // Makes at least `wanted` (at most the capacity) bytes buffered.
    bool fill(size_t wanted);

    int fd_;
    bool poll_; // waits for input through poll() (a blocking descriptor)
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0, end_ = 0; // the unread buffered bytes
};

} // namespace qv
