// The counter file of one provider process (<machine>/run/perf/<pid>.perf):
// its fixed layout, written by the process's providers through a shared
// mapping, and the reader `simctl perf` and the tests use.
#pragma once

#include "qvwin/perflib.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::perf
{

inline constexpr char kMagic[8] = "QVPERF1";
inline constexpr uint32_t kMaxSets = 16;
inline constexpr uint32_t kMaxCounters = 64;
inline constexpr uint32_t kMaxInstances = 32768;
inline constexpr uint32_t kNameBytes = 256;

struct FileCounter {
    uint32_t id;
    uint32_t type;
    uint32_t size;
    uint32_t reserved;
};

struct FileSet {
    uint32_t used;
    uint32_t counterCount;
    GUID guid;
    GUID provider;
    FileCounter counters[kMaxCounters];
};

// A slot of one instance; `header` is what PerfCreateInstance hands out.
struct FileInstance {
    PERF_COUNTERSET_INSTANCE header;
    uint32_t used;
    uint32_t set;          // index into FileHeader::sets
    char name[kNameBytes]; // UTF-8
    uint64_t values[kMaxCounters];
};

struct FileHeader {
    char magic[8];
    uint32_t pid;
    uint32_t instanceSlots; // slots ever used: the readers scan this many
    FileSet sets[kMaxSets];
    FileInstance instances[kMaxInstances];
};

// What a reader sees of one file.
struct InstanceView {
    uint32_t id;
    std::string name;
    std::vector<std::pair<uint32_t, uint64_t>> values; // counter id, value
};
struct SetView {
    std::string guid;
    std::string provider;
    uint32_t counterCount;
    std::vector<InstanceView> instances;
};
struct ProcessView {
    uint32_t pid;
    std::vector<SetView> sets;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string guid_text(const GUID &guid);
// The counter directory of the machine.
std::string counter_dir();
// Every live provider process's counters, by pid; the files of processes
// that have ended are removed.
std::vector<ProcessView> read_all();

} // namespace qv::perf
