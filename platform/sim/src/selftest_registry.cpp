// The registry step of selftest: two processes write under one key at once.
#include "selftest.h"

#include "qv/registry.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <iostream>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Recreates one key, starts a second simctl that blocks on a pipe, releases it with one byte and
// at once writes this process's own values, so that the two sets of writes can overlap. Once the
// child has been waited for, the parent checks the whole key. The halves exchange no values: both
// derive names and numbers from value_name and value_data, so the parent knows what the child
// should have written. The child reports through its exit code and standard error.
extern char **environ;

namespace simctl
{
namespace
{

constexpr const char *kKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\Oxa\\Quorvanel\\SelfTest";
constexpr int kValuesPerProcess = 32;
constexpr auto kChildDeadline = std::chrono::seconds(60);

// Gives parent-00 to parent-31 and child-00 to child-31, so the two writers never write the same
// value.
std::string value_name(int writer, int k)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s-%02d", writer ? "child" : "parent", k);
    return name;
}

// The writer sits in the upper half: k = 3 gives 22 for the parent and 65558 (0x10016) for the
// child. No result is 0, and the parent's largest, 31 * 7 + 1 = 218, stays below the child's
// smallest, 65537, so a number from the wrong writer or slot shows.
uint32_t value_data(int writer, int k)
{
    return static_cast<uint32_t>(writer * 0x10000 + k * 7 + 1);
}

// Writes one writer's values; empty on success, else what failed.
std::string write_values(qv::reg::Registry &reg, int writer)
{
    for (int k = 0; k < kValuesPerProcess; ++k) {
        qv::reg::Status s = reg.set_dword(kKey, value_name(writer, k), value_data(writer, k));
        if (s != qv::reg::Status::ok)
            return "writing " + value_name(writer, k) + " failed: " + qv::reg::status_name(s);
    }
    return {};
}

// Waits for the child with a deadline, so a stuck child fails the step rather
// than hanging it. Returns the wait status, or -1 after killing the child.
int wait_child(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while the child runs; an interrupted call is tried again after the
        // pause, unless the deadline has passed.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is for the child's end only, and it
            // reaps the child so that no zombie stays.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Starts `self selftest-child registry DIR` with its standard input reading
// from start_fd. Returns the pid, or -1.
pid_t spawn_child(const std::string &self, const std::string &machine_dir, int start_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives the exec while
    // the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(&actions, start_fd, STDIN_FILENO);
    std::string a0 = self, a1 = "selftest-child", a2 = "registry", a3 = machine_dir;
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

bool selftest_registry(const std::string &machine_dir, const std::string &self, std::string &detail)
{
    std::shared_ptr<qv::reg::Registry> reg;
    qv::reg::Status s = qv::reg::Registry::open(machine_dir, reg);
    if (s != qv::reg::Status::ok) {
        detail = "cannot open the registry of " + machine_dir + ": " + qv::reg::status_name(s);
        return false;
    }
    // Start from an empty key, so values of an earlier run do not count.
    qv::reg::Key old;
    // A failed open counts as no earlier key, as on a first run, and the delete is skipped.
    if (reg->open_key(kKey, old) == qv::reg::Status::ok && reg->delete_key(old) != qv::reg::Status::ok) {
        detail = std::string("cannot remove the values of an earlier run under ") + kKey;
        return false;
    }
    // Done before the child starts, so both writers find the key in place.
    if (s = reg->create_key_path(kKey); s != qv::reg::Status::ok) {
        detail = std::string("cannot create ") + kKey + ": " + qv::reg::status_name(s);
        return false;
    }

    if (self.empty()) {
        detail = "cannot find the simctl executable to start the second process";
        return false;
    }
    // Close-on-exec, so the child keeps only the read end, as its stdin.
    int start[2];
    if (pipe2(start, O_CLOEXEC) != 0) {
        detail = "cannot make a pipe for the child";
        return false;
    }
    pid_t pid = spawn_child(self, machine_dir, start[0]);
    close(start[0]);
    if (pid < 0) {
        close(start[1]);
        detail = "cannot start " + self;
        return false;
    }
    // Both start writing at once: the child on this byte, this process now.
    bool released = write(start[1], "g", 1) == 1;
    // If the byte was not written, this close gives the child end of file, so it exits instead of
    // waiting until the deadline.
    close(start[1]);
    std::string failure = write_values(*reg, 0);
    // Comes before any result is judged, so the early returns below do not leave the child
    // unwaited for.
    int status = wait_child(pid);
    if (!released) {
        detail = "cannot signal the second process";
        return false;
    }
    if (status < 0) {
        detail = "the second process did not finish within 60 s";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        detail = "the second process failed (status " + std::to_string(status) + ")";
        return false;
    }
    if (!failure.empty()) {
        detail = "this process: " + failure;
        return false;
    }

    // Read back everything under the key, by enumeration and by name.
    qv::reg::Key key;
    if (s = reg->open_key(kKey, key); s != qv::reg::Status::ok) {
        detail = std::string("cannot open ") + kKey + ": " + qv::reg::status_name(s);
        return false;
    }
    std::map<std::string, uint32_t> found;
    for (uint32_t index = 0;; ++index) {
        qv::reg::Value v;
        s = reg->enum_value(key, index, v);
        if (s == qv::reg::Status::no_more_items)
            break;
        if (s != qv::reg::Status::ok) {
            detail = "enumerating the values failed: " + std::string(qv::reg::status_name(s));
            return false;
        }
        // Stays 0 for a wrong type or size, which no expected value equals. The bytes are
        // little-endian: hex 16 00 01 00 gives 0x16 + 0x10000 = 65558, the value of child-03.
        uint32_t data = 0;
        if (v.type == REG_DWORD && v.data.size() == 4)
            data = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
        found[v.name] = data;
    }
    int good = 0;
    for (int writer = 0; writer < 2; ++writer) {
        for (int k = 0; k < kValuesPerProcess; ++k) {
            uint32_t read = 0;
            // A value counts only if the enumeration and the lookup by name both give the expected
            // number.
            auto it = found.find(value_name(writer, k));
            if (it != found.end() && it->second == value_data(writer, k) &&
                reg->get_dword(kKey, value_name(writer, k), read) == qv::reg::Status::ok &&
                read == value_data(writer, k))
                ++good;
        }
    }
    int expected = 2 * kValuesPerProcess;
    detail = "2 processes wrote " + std::to_string(kValuesPerProcess) + " values each under " + kKey +
             "; read back " + std::to_string(good) + " of " + std::to_string(expected);
    // The size test catches extra values: 64 good ones with 65 present still fail.
    if (good != expected || found.size() != static_cast<size_t>(expected)) {
        detail += ", " + std::to_string(found.size()) + " values present";
        return false;
    }
    return true;
}

int selftest_registry_child(const std::string &machine_dir)
{
    std::shared_ptr<qv::reg::Registry> reg;
    qv::reg::Status s = qv::reg::Registry::open(machine_dir, reg);
    if (s != qv::reg::Status::ok) {
        std::cerr << "selftest-child: cannot open the registry of " << machine_dir << ": "
                  << qv::reg::status_name(s) << "\n";
        return 3;
    }
    char byte = 0;
    // A return of 0 means the parent closed the pipe without sending the byte.
    if (read(STDIN_FILENO, &byte, 1) != 1) {
        std::cerr << "selftest-child: no start signal\n";
        return 3;
    }
    // Exit code 4 marks a failed write, 3 a failure before writing began.
    std::string failure = write_values(*reg, 1);
    if (!failure.empty()) {
        std::cerr << "selftest-child: " << failure << "\n";
        return 4;
    }
    return 0;
}

} // namespace simctl
