// A test transport for the snapshot and the queries: a scripted multipath
// driver that answers command 1 by instance (volumes, gaps and the end),
// the array-information commands 259 and 262, the port command 50 and the
// "mpio" log commands 130 and 131, and a binding of array modules that name
// a path by the fields the driver writes into its inquiry data. Free of the
// test framework, so that the benchmarks use it too.
#pragma once

#include "oxav_mpapi/mpapi_query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace snapfix
{

// Where the fixture keeps a path's texts in its inquiry data (the vendor
// part, which the modules own).
constexpr size_t kInqSerial = 96, kInqPort = 112, kInqVolume = 128;

// One scripted path. A test edits these fields after populate() and before the refresh;
// fill_path() turns them into a record when the volume is asked for, so later edits show in the
// next answer.
struct Path {
    uint32_t bus = 0;
    std::string hbaPort = "hba0";
    std::string arrayPort = "SP A0";
    std::string serial = "ARRAY0";
    // The record holds dead and standby as 32-bit words but alua and reason as single bytes, so
    // values of the latter two above 255 lose their high bits.
    uint32_t dead = 0, standby = 0, reason = 0, alua = 0;
    uint64_t target = 0, lun = 0;
    int32_t devNum = -1; // native device number
    uint32_t portWord = 0;
};

// One scripted volume. The owner text does double duty: it goes into the volume id, and answer()
// looks it up in MpapiArrayClassName to report the array class.
struct Volume {
    std::string owner = "Mp";
    uint32_t kind = 2;
    uint64_t id = 0;
    int32_t devNum = 0;
    int32_t policy = 0;
    uint32_t arraySpecific = 0;
    std::string vendor = "OXA     ", product = "KALDERION       ";
    std::string lunName, arrayName;
    std::vector<Path> paths;
    // UINT32_MAX means "report paths.size()". Another value lets the count disagree with the
    // records, for instance 65 claimed while four records are filled.
    uint32_t reportedPaths = UINT32_MAX; // the path count the answer gives, when not the paths' number
};

// Holds the script and answers each command from it. The library reaches it through transport(), a
// plain function without an object, so the constructor registers the instance in current() and the
// destructor clears it. Have one Driver alive at a time: a second would take over the pointer and
// leave it null when destroyed.
class Driver
{
public:
    std::map<uint64_t, Volume> volumes; // by instance
    uint64_t end = 0;                   // status 3 from this instance on; others are gaps
    bool failArrayInfo = false;
    std::map<std::string, std::vector<uint8_t>> logBlocks; // "mpio" 130/131 by module
    // Counts calls by command number whatever the module, including refused ones, so a walk's
    // closing question is part of the total.
    std::map<uint32_t, size_t> commands;
    std::map<std::string, uint32_t> portStandby; // by array port name

    Driver() { current() = this; }
    ~Driver() { current() = nullptr; }

    // The pointer is a local static of an inline function, which gives all source files including
    // this header the same one without a separate definition.
    static Driver *&current()
    {
        static Driver *d = nullptr;
        return d;
    }

    // n volumes of the kind given, each with `paths` paths over two HBAs and
    // two array ports.
    void populate(uint32_t n, uint32_t paths, bool qrt = false)
    {
        for (uint32_t v = 0; v < n; ++v) {
            Volume vol;
            // Ids start at 0x1000 and device numbers at 1 while instances start at 0, so a mix-up
            // between the three shows in a test.
            vol.id = 0x1000 + v;
            vol.devNum = static_cast<int32_t>(v + 1);
            // With qrt set, odd instances become "Mpc" volumes and even ones keep the defaults:
            // three volumes give Mp, Mpc, Mp.
            if (qrt && v % 2) {
                vol.owner = "Mpc";
                vol.kind = 5;
                vol.vendor = "QRT     ";
                vol.product = "RAIDZ           ";
            }
            for (uint32_t p = 0; p < paths; ++p) {
                Path path;
                path.bus = p % 2;
                path.hbaPort = "hba" + std::to_string(p % 2);
                // Paths 0 to 3 get the ports SP A0, SP A1, SP B0 and SP B1 over hba0, hba1, hba0
                // and hba1; path 4 starts the pattern again.
                path.arrayPort = std::string("SP ") + (p % 4 < 2 ? "A" : "B") + std::to_string(p % 2);
                path.serial = vol.owner == "Mpc" ? "QRTARRAY" : "KALDARRAY";
                // Numbers are unique among the paths of one call: with four paths per volume, path
                // 1 of volume 2 gets 100 + 8 + 1 = 109.
                path.devNum = static_cast<int32_t>(100 + v * paths + p);
                path.target = p;
                path.lun = v;
                // The path's low byte sits in bits 0 to 7 and its HBA in bit 8, so path 3 gives
                // 0x103.
                path.portWord = (p & 0xFF) | ((p % 2) << 8);
                vol.paths.push_back(path);
            }
            volumes[v] = vol;
        }
        // Instances below this limit that a test later erases from the map are answered as gaps,
        // not as the end.
        end = n;
    }

    // Writes one path record of MPAPI_PATH_RECORD_BYTES. Serial and port go in twice, in the
    // inquiry data at 64 for the array modules and in fields of the record itself, so both sources
    // agree. volumeId must point to 64 readable bytes.
    static void fill_path(uint8_t *r, const Volume &v, const Path &p, const uint8_t *volumeId)
    {
        // Clearing first lets the text copies below omit a terminator, since shorter texts are
        // followed by zeros.
        memset(r, 0, MPAPI_PATH_RECORD_BYTES);
        OxsDevIdUnion id{};
        strcpy(id.owner, "mpio");
        id.version = 1;
        id.kind = 1;
        memcpy(r, &id, sizeof id);
        memcpy(r + 32, &p.bus, 4);
        memcpy(r + 40, &p.target, 8);
        memcpy(r + 48, &p.lun, 8);
        uint8_t *inq = r + 64;
        inq[2] = 5;
        memcpy(inq + 8, v.vendor.data(), 8);
        memcpy(inq + 16, v.product.data(), 16);
        // The inquiry texts lie 16 bytes apart and take at most 15, which keeps a zero between one
        // text and the next.
        memcpy(inq + kInqSerial, p.serial.data(), std::min<size_t>(p.serial.size(), 15));
        memcpy(inq + kInqPort, p.arrayPort.data(), std::min<size_t>(p.arrayPort.size(), 15));
        // The id is written as lower-case hex without a prefix: 0x1001 becomes "1001", which
        // Modules::strings() hands back as the volume's id.
        snprintf(reinterpret_cast<char *>(inq + kInqVolume), 16, "%llx",
                 static_cast<unsigned long long>(v.id));
        memcpy(r + 320, volumeId, 64);
        r[400] = static_cast<uint8_t>(p.alua);
        memcpy(r + 404, &p.standby, 4);
        r[412] = static_cast<uint8_t>(p.reason);
        memcpy(r + 432, &p.dead, 4);
        uint32_t queued = 2;
        memcpy(r + 720, &queued, 4);
        memcpy(r + 752, &p.devNum, 4);
        memcpy(r + 756, &p.portWord, 4);
        memcpy(r + 760, &p.target, 8);
        memcpy(r + 768, &p.lun, 8);
        memcpy(r + 776, p.serial.data(), std::min<size_t>(p.serial.size(), 16));
        memcpy(r + 816, p.arrayPort.data(), std::min<size_t>(p.arrayPort.size(), 16));
        memcpy(r + 960, p.hbaPort.data(), std::min<size_t>(p.hbaPort.size(), 255));
        memcpy(r + 1216, p.arrayPort.data(), std::min<size_t>(p.arrayPort.size(), 255));
    }

    static void volume_id(const Volume &v, uint8_t *out)
    {
        OxsDevIdUnion id{};
        // One byte less than the field is copied into a zeroed struct, so a long owner is cut and
        // still ends in a zero.
        strncpy(id.owner, v.owner.c_str(), sizeof id.owner - 1);
        id.version = 1;
        id.kind = v.kind;
        memcpy(id.value, &v.id, 8);
        memcpy(out, &id, sizeof id);
    }

    // Answers in place: data is both request and reply. Success is 0 with a zero status; a refusal
    // is -3 with the reason in status, where the comma expression stores the status first and then
    // yields -3 as the return value.
    int answer(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status)
    {
        commands[command]++;
        auto *b = static_cast<uint8_t *>(data);
        *status = 0;
        if (std::string(module) == "mpio") {
            if (length != MPAPI_MPIO_LOG_BYTES)
                return *status = 0x8140, -3;
            std::string name(reinterpret_cast<char *>(b), strnlen(reinterpret_cast<char *>(b), 16));
            // Indexing creates an empty block for a module not seen before; the empty block is
            // what marks "nothing stored" in the get branch.
            std::vector<uint8_t> &stored = logBlocks[name];
            if (command == MPAPI_MPIO_LOG_GET) {
                if (stored.empty())
                    return *status = 0x8150, -3;
                // The first 16 bytes hold the module name the caller sent and are left alone; the
                // 48 after them are the stored values.
                memcpy(b + 16, stored.data() + 16, 48);
                return 0;
            }
            if (command == MPAPI_MPIO_LOG_SET) {
                // This name stands for a module whose settings cannot be changed, letting tests
                // reach the failure of a set.
                if (name == "ReadOnly")
                    return *status = 0x8150, -3;
                stored.assign(b, b + length);
                return 0;
            }
            return *status = 0x8100, -3;
        }
        if (command == MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE) {
            if (length != MPAPI_VOL_BUFFER_BYTES)
                return *status = 0x8140, -3;
            uint64_t instance;
            memcpy(&instance, b, 8);
            // The end is tested before the map, so a volume stored at or beyond it is not
            // reported: with end at 2, instance 5 ends the walk even if scripted.
            if (instance >= end)
                return *status = MPAPI_DRIVER_STATUS_END, -3;
            auto it = volumes.find(instance);
            if (it == volumes.end())
                return *status = MPAPI_DRIVER_STATUS_GAP, -3;
            const Volume &v = it->second;
            // Index 4 is one past the four class names and remains when the owner matches none of
            // them.
            uint32_t cls = 4;
            for (uint32_t i = 0; i < 4; ++i)
                if (v.owner == MpapiArrayClassName[i])
                    cls = i;
            memcpy(b + 16, &cls, 4);
            // The id must be in the answer before the loop below, because fill_path() copies it
            // from b + 24 into each record.
            volume_id(v, b + 24);
            memcpy(b + 92, &v.policy, 4);
            memcpy(b + 148, &v.arraySpecific, 4);
            uint32_t n =
                v.reportedPaths != UINT32_MAX ? v.reportedPaths : static_cast<uint32_t>(v.paths.size());
            memcpy(b + 156, &n, 4);
            memcpy(b + 168, &v.devNum, 4);
            // At most 64 characters go into bytes 240 to 303. A name that long gets no terminator
            // here, and byte 304 keeps what the caller's buffer held.
            strncpy(reinterpret_cast<char *>(b + 240), v.lunName.c_str(), 64);
            strncpy(reinterpret_cast<char *>(b + 305), v.arrayName.c_str(), 64);
            // An answer has room for 64 records. Further paths are left out, though the count
            // written above still includes them.
            for (size_t p = 0; p < v.paths.size() && p < 64; ++p)
                fill_path(b + 400 + p * MPAPI_PATH_RECORD_BYTES, v, v.paths[p], b + 24);
            return 0;
        }
        // Both commands get the same reply, so a test tells them apart by their entries in
        // commands.
        if (command == MP_IOCMD_GET_VOL_ARRAY_INFO || command == MP_IOCMD_GET_VOL_ARRAY_INFO_2) {
            if (failArrayInfo)
                return *status = 0x8150, -3;
            uint32_t owner = 1, current = 0, failover = 4, group = 7;
            memcpy(b + MPAPI_ARRAY_INFO_ANSWER_OFFSET + 64, &owner, 4);
            memcpy(b + MPAPI_ARRAY_INFO_ANSWER_OFFSET + 68, &current, 4);
            memcpy(b + MPAPI_ARRAY_INFO_ANSWER_OFFSET + 72, &failover, 4);
            memcpy(b + MPAPI_ARRAY_INFO_ANSWER_OFFSET + 224, &group, 4);
            return 0;
        }
        if (command == MPAPI_PORT_MODE_CMD) {
            if (length != MPAPI_PORT_MODE_BYTES)
                return *status = 0x8140, -3;
            uint32_t mark = 256;
            memcpy(b + 60, &mark, 4);
            // The port name may fill its 16 bytes without a zero, so the length is bounded.
            std::string port(reinterpret_cast<char *>(b + 44), strnlen(reinterpret_cast<char *>(b + 44), 16));
            // Looking with count() first avoids adding an entry for each unknown port; such a port
            // reads as 0.
            uint32_t standby = portStandby.count(port) ? portStandby[port] : 0;
            memcpy(b + 64, &standby, 4);
            return 0;
        }
        if (command == MPAPI_SIM_CMD_DEV_NAME) {
            int32_t number;
            // The number is copied out first because the name overwrites the same buffer: 5 in,
            // "simdisk5" out.
            memcpy(&number, b, 4);
            if (number < 0)
                return *status = 0x8150, -3;
            snprintf(reinterpret_cast<char *>(b), length, "simdisk%d", number);
            return 0;
        }
        if (command == MPAPI_SIM_CMD_HBA_LIST) {
            uint32_t n = 2;
            memcpy(b, &n, 4);
            // After the count come entries of 36 bytes, a 4-byte number and a 32-byte name. Entry
            // 1 has its number 11 at offset 40 and "simhba1" at 44.
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t number = 10 + k;
                memcpy(b + 4 + 36 * k, &number, 4);
                snprintf(reinterpret_cast<char *>(b + 8 + 36 * k), 32, "simhba%u", k);
            }
            return 0;
        }
        if (command == MPAPI_SIM_CMD_HBA_SHOW) {
            uint32_t number;
            memcpy(&number, b, 4);
            snprintf(reinterpret_cast<char *>(b + 4), 52, "Scsi%u:", number);
            // The value is derived from the number so that a test can check which adapter was
            // asked: 11 gives "Scsi11:" and 22.
            uint32_t value = number * 2;
            memcpy(b + 56, &value, 4);
            return 0;
        }
        return *status = 0x8100, -3;
    }

    // Matches the library's transport pointer, ignores the handle and forwards to the registered
    // driver, which must exist while calls are made.
    static int transport(DsmHandle *, const char *module, uint32_t command, void *data, uint32_t length,
                         uint32_t *status)
    {
        return current()->answer(module, command, data, length, status);
    }
};

// Array modules that name a path from the fixture's inquiry fields.
struct Modules {
    static size_t &loads()
    {
        static size_t n = 0;
        return n;
    }
    static size_t &unloads()
    {
        static size_t n = 0;
        return n;
    }
    static int load(void **list, uint32_t *status)
    {
        // The address of a static serves as a non-null list handle; nothing is allocated, so
        // unload() has nothing to free.
        static int token;
        *list = &token;
        *status = 0;
        loads()++;
        return 0;
    }
    static void unload(void *) { unloads()++; }
    // Claims a path by its product text first, then by its vendor text. A volume with neither is
    // refused with MPAPI_ERR_NOT_CLAIMED, which a test gets by scripting another vendor and
    // product.
    static int lam_name(void *, const uint8_t *inq, char *key, uint32_t *status)
    {
        if (memcmp(inq + 16, "KALDERION", 9) == 0)
            strcpy(key, "Kalderion");
        else if (memcmp(inq + 8, "QRT", 3) == 0)
            strcpy(key, "Vortagen");
        else
            return *status = MPAPI_ERR_NOT_CLAIMED, -2;
        return *status = 0, 0;
    }
    static int strings(void *, const uint8_t *inq, MpapiLamStrings *s, uint32_t *status)
    {
        // Clearing the struct supplies the terminators, as each copy below takes 15 bytes and no
        // zero of its own.
        memset(s, 0, sizeof *s);
        memcpy(s->arraySerial, inq + kInqSerial, 15);
        memcpy(s->port, inq + kInqPort, 15);
        memcpy(s->volumeId, inq + kInqVolume, 15);
        snprintf(s->volumeWwn, sizeof s->volumeWwn, "wwn-%.15s",
                 reinterpret_cast<const char *>(inq + kInqVolume));
        return *status = 0, 0;
    }
    static int line(void *, const uint8_t *, int, char *text, uint32_t *status)
    {
        strcpy(text, "array line");
        return *status = 0, 0;
    }
    static int attributes(void *, const uint8_t *inq, char *text, uint32_t *status)
    {
        // A port shorter than 15 characters brings its zeros along; one of exactly 15 leaves the
        // end of the text to the caller's buffer.
        memcpy(text, inq + kInqPort, 15);
        return *status = 0, 0;
    }
    static void display(const char *key, char *text) { snprintf(text, 25, "%s", key); }
    static const MpapiLamOps *ops()
    {
        // The initializer is positional and must follow the field order of MpapiLamOps; the last
        // four operations are not provided.
        static const MpapiLamOps o = {load,    unload,  lam_name, strings, line,   attributes,
                                      display, nullptr, nullptr,  nullptr, nullptr};
        return &o;
    }
};

} // namespace snapfix
