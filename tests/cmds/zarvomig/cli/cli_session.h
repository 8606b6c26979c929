// A run of zarvomig's parts inside the test: a temporary machine (the
// product key, the service key and an empty migration database), standard
// input from a text, and standard output and error captured.
#pragma once

#include "mig_cli.h"
#include "temp_machine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace migtest
{

// Redirects a descriptor into a temporary file while it lives.
class Redirect
{
public:
    // The stream is flushed before its descriptor moves, because text still in its buffer would
    // otherwise be written into the temporary file and count as output of the run.
    Redirect(FILE *stream, int fd) : stream_(stream), fd_(fd)
    {
        fflush(stream_);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~Redirect() { Stop(); }
    // Puts the descriptor back and returns the captured text. saved_ falls to -1 on the first
    // call, so a second call, such as the destructor's, skips the restore and hands back the same
    // text_.
    std::string Stop()
    {
        if (saved_ >= 0) {
            // Output still buffered has to reach the temporary file while fd_ points there; after
            // the dup2 it would go to the original target.
            fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            // The descriptor made by dup2 shares its offset with file_, so after the run the
            // position is at the end and a read would find nothing.
            rewind(file_);
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0)
                text_.append(buffer, n);
            fclose(file_);
        }
        return text_;
    }

private:
    FILE *stream_;
    int fd_;
    FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

class CliSession : public woltfix::TempMachine
{
protected:
    void SetUp() override
    {
        woltfix::TempMachine::SetUp();
        SetServiceState("4");
        MigCli_Reset();
    }
    void TearDown() override
    {
        MigCli_Reset();
        woltfix::TempMachine::TearDown();
    }
    // A null state deletes the value instead of writing one, which gives the case of a service
    // without a recorded state. A failed ASSERT_EQ leaves this helper but not its caller.
    static void SetServiceState(const char *state)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\OxaZarMig", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (state)
            RegSetValueExA(key, "ServiceState", 0, REG_SZ, reinterpret_cast<const BYTE *>(state),
                           static_cast<DWORD>(strlen(state) + 1));
        else
            RegDeleteValueA(key, "ServiceState");
        RegCloseKey(key);
    }
    // Runs zarvomig's main with the words (the program name first added)
    // and `input` on standard input.
    static Outcome Main(const std::vector<std::string> &words, const std::string &input = "")
    {
        return Call(
            [&] {
                std::vector<std::string> copy = words;
                copy.insert(copy.begin(), "zarvomig");
                std::vector<char *> argv;
                // The pointers are taken after the program name is inserted, since the insertion
                // may move the strings. The closing null is not part of the count passed as argc.
                for (std::string &w : copy)
                    argv.push_back(w.data());
                argv.push_back(nullptr);
                return MigCli_Main(static_cast<int>(copy.size()), argv.data());
            },
            input);
    }
    template <typename F> static Outcome Call(F f, const std::string &input = "")
    {
        FILE *in = tmpfile();
        fwrite(input.data(), 1, input.size(), in);
        rewind(in);
        fflush(stdin);
        int savedIn = dup(0);
        dup2(fileno(in), 0);
        // An end of file met by an earlier run stays set on stdin and would make this run's first
        // read fail, so it is cleared here and again after the restore.
        clearerr(stdin);
        Outcome run;
        {
            Redirect out(stdout, 1), err(stderr, 2);
            run.code = f();
            run.out = out.Stop();
            run.err = err.Stop();
        }
        // Input that the run left unread is dropped before descriptor 0 is put back, so it can't
        // leak into the next run.
        fflush(stdin);
        dup2(savedIn, 0);
        close(savedIn);
        clearerr(stdin);
        fclose(in);
        return run;
    }
};

} // namespace migtest
