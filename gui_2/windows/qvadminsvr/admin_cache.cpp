/*
 * Turns the path, volume and class data read from the mpapi library into cached records whose
 * fields are mostly ready-made text. Each Build function fetches fresh data and passes it to the
 * matching Update function, which works only on its arguments. The order matters: path records
 * come first, the volume step counts them by volume id and writes class, device number and nice
 * names back into them, and the adapter step then counts the same paths by bus and class. The
 * class cache has to be filled before volumes can find their class. Records carry the cycle in
 * which they were last written.
 */
#include "admin_cache.h"

#include "server_binding.h"
#include "zarvo_admin.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_query.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <strings.h>
#include <vector>

namespace qvadmin
{

namespace
{

// `text` into `field`, cut to the field's width or `limit` characters,
// with each space made `space` (when not 0) and "-" for an empty text
// when `dash`.
template <size_t N>
void put(char (&field)[N], const char *text, char space = 0, bool dash = false, size_t limit = N - 1)
{
    // The length is capped at N - 1 whatever limit the caller gives, so the terminator always
    // fits.
    size_t n = strnlen(text, limit < N - 1 ? limit : N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
    // The test is on the source length, before spaces are replaced: a text of one space becomes
    // the replacement character, not "-".
    if (dash && n == 0)
        std::strcpy(field, "-");
    if (space != 0)
        for (char *c = field; *c != '\0'; ++c)
            if (*c == ' ')
                *c = space;
}

template <size_t N> void put_number(char (&field)[N], long long value)
{
    std::snprintf(field, N, "%lld", value);
}

// A fixed text field of a source record, which need not be terminated.
template <size_t N> std::string text_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// The volume id a path and its volume are known by: the array's logical
// device id, or for volumes of array type 0 without one (or with one of
// zeros) the logical device number.
std::string volume_id(const qvmp_pvtVolShowData_t &v)
{
    // Only the first character is tested for zero, so with arrayType 0 an id such as "0000" gives
    // way to logicDeviceNum, while "6006" is kept. Other array types keep their id even when it is
    // empty.
    std::string id = text_of(v.logicDeviceId);
    if (v.arrayType == 0 && (id.empty() || id[0] == '0'))
        id = text_of(v.logicDeviceNum);
    return id;
}

const char *owner_name(int32_t owner)
{
    return owner == 0 ? "SPA" : owner == 1 ? "SPB" : "Unknown";
}

// Texts joined by ", ", each once, while the join stays within `limit`
// characters.
void join_distinct(std::vector<std::string> &seen, std::string &joined, const std::string &text, size_t limit)
{
    // A text that would pass the limit is not recorded in seen, so a shorter one coming later can
    // still be added. With limit 127, a list of 120 characters takes a further text of at most 5,
    // as ", " uses two.
    for (const std::string &s : seen)
        if (s == text)
            return;
    std::string next = joined.empty() ? text : joined + ", " + text;
    if (next.size() > limit)
        return;
    seen.push_back(text);
    joined = next;
}

// The negation is done in unsigned arithmetic because INT32_MIN has no positive int32_t
// counterpart; it yields 2147483648 here.
uint32_t absolute(int32_t value)
{
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Every field the source gives is written, each text terminated, so that
// a record is rewritten without clearing its kilobytes first; the sample
// and the volume builder's fields are the callers'.
void fill_path(PathCacheRecord &r, const qvmp_pvtVolInfo_t &volume, const qvmp_pvtPathInfo_t &path)
{
    // The two nice names are reset to "NA" along with the fillers, which is why UpdatePathCache
    // saves and restores them around a rewrite.
    for (char *na : {r.na1, r.flagText, r.na2, r.na3, r.na4, r.na5, r.na6, r.na7, r.na8, r.na9, r.na10,
                     r.na11, r.na12, r.na13, r.na14, r.na15, r.arrayNiceName, r.lunNiceName})
        std::strcpy(na, "NA");
    const qvmp_pvtPathShowData_t &p = path.pvtPathData;
    const qvmp_pvtVolShowData_t &v = volume.pvtVolData;
    put(r.nativeName, text_of(path.nativeDevName).c_str());
    put(r.devIdText, text_of(path.devIdUnion).c_str());
    const std::string hwPath = text_of(p.hwPath);
    put(r.hwPathText, hwPath.c_str());
    const std::string id = volume_id(v);
    put(r.volumeIdText, id.c_str(), '!');
    // The sum is taken from the id as read, before spaces become '!', so it must be compared with
    // sums of the raw id and not of volumeIdText.
    r.volumeIdSum = ByteSum(id.c_str());
    put_number(r.busIdText, p.busId);
    r.busIdSum = ByteSum(r.busIdText);
    // The volume and adapter builders compare this text with "active", and pathState below with
    // "1", so changing either wording changes their counts.
    put(r.pathMode, qvmp_PathModeText(p.bStandby, p.pathModeReasonCode));
    put(r.pathState, p.bDead == 0 ? "1" : "0");
    put_number(r.ioCountText, p.numQios);
    put_number(r.errorCountText, p.numErrors);
    put_number(r.iosDoneText, p.nIosDoneDown);
    const std::string port = text_of(p.storageInterface);
    put(r.portName, port.c_str(), '-', false, 40);
    put(r.portNameDash, port.c_str(), '-', true);
    put(r.frameIdText, text_of(p.frameId).c_str(), '!', true);
    put(r.oneText, "1");
    r.port = r.pathNumber = r.target = r.lun = 0; // numbers not matched stay 0
    // Parsing stops at the first part that does not match. "port2\path0\tgt5\lun7" gives 2, 0, 5
    // and 7, while "port2\path0" leaves target and lun at 0.
    std::sscanf(hwPath.c_str(), "port%d\\path%d\\tgt%d\\lun%d", &r.port, &r.pathNumber, &r.target, &r.lun);
    r.currentLatency = p.currentLatency;
    r.maxLatency = p.maxLatency;
    r.reserved1 = 1;
    r.inquiryDead = p.bDead != 0 && p.bInquirySucceeds != 0 ? 1 : 0;
    // The ALUA state is shown only for array mode 3; other modes get an empty text.
    put(r.aluaText, v.volArrayMode == 3 ? qvmp_AluaStateText(p.aluaState) : "");
    r.numErrors = p.numErrors;
    r.reserved2 = 0;
}

// The path records of each volume id and of each bus, so that the volume
// and adapter builders visit each path once and not once for every volume
// or adapter.
// The keys are the records' own texts, which outlive the index.
struct NoCase {
    // Orders without regard to case. The compare is bounded by the shorter view, and when that
    // part is equal the shorter view sorts first, so "ab" comes before "ABC".
    bool operator()(std::string_view a, std::string_view b) const
    {
        const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c != 0 ? c < 0 : a.size() < b.size();
    }
};
template <typename Compare = std::less<>>
using PathIndex = std::map<std::string_view, std::vector<PathCacheRecord *>, Compare>;

template <typename Compare, typename Key>
PathIndex<Compare> index_paths(Cache<PathCacheRecord> &paths, Key key)
{
    // The index owns nothing: keys and pointers refer into the cached records. While it is in use
    // no path record may be removed and no text used as a key may be rewritten.
    PathIndex<Compare> index;
    for (auto &[name, record] : paths)
        if (record)
            index[key(*record)].push_back(record.get());
    return index;
}

} // namespace

void Caches::clear()
{
    // nextDeviceNumber is left alone, so numbers handed out after a clear go on from where they
    // stood. No mutex is taken here.
    paths.clear();
    volumes.clear();
    adapters.clear();
    classes.clear();
    arrayPorts.clear();
}

Caches &caches()
{
    // Created on the first call and shared by the whole process. Only the creation is synchronised
    // by the language; access to the contents relies on the mutexes in the server state.
    static Caches c;
    return c;
}

// Matches exactly and with case, which is why several names are listed in two spellings. A null or
// unlisted name gives 14.
int ArrayFamilyOfClassName(const char *name)
{
    static const struct {
        const char *name;
        int family;
    } kFamilies[] = {
        {"kald", 0},    {"Kalderion", 0}, {"vortagen", 1}, {"Vortagen", 1}, {"malvine", 2},
        {"Malvine", 2}, {"hitachi", 3},   {"Hitachi", 3},  {"hpxp", 4},     {"HP xp", 4},
        {"ess", 5},     {"Ess", 5},       {"hphsx", 6},    {"HP HSx", 6},   {"generic", 7},
        {"dorva", 8},   {"netapp", 10},   {"fenquil", 11}, {"quend", 12},   {"bv", 13},
    };
    if (name != nullptr)
        for (const auto &f : kFamilies)
            if (std::strcmp(name, f.name) == 0)
                return f.family;
    return 14;
}

// Adds the bytes as unsigned values, so characters above 127 count as 128 to 255. "12" gives 49 +
// 50 = 99, and so does "21": equal sums do not prove equal texts, only different sums prove a
// difference.
uint32_t ByteSum(const char *text)
{
    uint32_t sum = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c)
        sum += *c;
    return sum;
}

// Returns 0 with a list the caller must hand to FreeVolumes together with its count, or 1 with
// both outputs reset and nothing to free.
int GetVolumes(uint32_t *count, qvmp_pvtVolInfo_t **volumes)
{
    *count = 0;
    *volumes = nullptr;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    ServerSession &s = server_session();
    int r = MpapiPvtVolInfo(s.handle, &s.configId, &in, count, volumes, &out, &status);
    // The output buffer's lists are released on success and failure alike, as only the volume list
    // is passed on.
    qvmp_OutBufFreeLists(&out);
    if (r != 0) {
        // A failed call may still have set the list, so it is released before the outputs are
        // cleared.
        FreeVolumes(*count, *volumes);
        *count = 0;
        *volumes = nullptr;
        return 1;
    }
    return 0;
}

void FreeVolumes(uint32_t count, qvmp_pvtVolInfo_t *volumes)
{
    if (volumes != nullptr)
        MpapiFreeVolInfo(count, volumes);
}

// Adds or rewrites a record for each reported path and removes none: a path that is no longer
// reported keeps its old cycleTime.
void UpdatePathCache(Cache<PathCacheRecord> &paths, const qvmp_pvtVolInfo_t *volumes, uint32_t count,
                     uint32_t now, uint32_t cycle)
{
    for (uint32_t v = 0; v < count; ++v) {
        const qvmp_pvtVolInfo_t &volume = volumes[v];
        // nPaths comes from the library and is bounded by QVMP_MAX_PATHS before it indexes
        // pvtPathInfo; entries inside that range may still be null.
        for (int32_t p = 0; p < volume.nPaths && p < QVMP_MAX_PATHS; ++p) {
            const qvmp_pvtPathInfo_t *path = volume.pvtPathInfo[p];
            if (path == nullptr)
                continue;
            // The key is cut to the width of nativeName, so it equals the name stored in the
            // record.
            const size_t nameLength = strnlen(path->nativeDevName, sizeof(PathCacheRecord::nativeName) - 1);
            std::unique_ptr<PathCacheRecord> &slot = paths[std::string(path->nativeDevName, nameLength)];
            const uint32_t count = absolute(path->pvtPathData.nIosDoneDown);
            // A new path has no earlier sample to compare with, so no rate is worked out for it
            // until the next update.
            if (!slot) {
                slot = std::make_unique<PathCacheRecord>();
                fill_path(*slot, volume, *path);
            } else {
                // The record is rewritten in place, so that a client always
                // finds one for a known path; the previous sample and what
                // the volume builder wrote stay.
                const uint32_t t0 = slot->sampleTick, c0 = slot->sampleCount;
                const int32_t classId = slot->classId, deviceNumber = slot->deviceNumber;
                Field<64> arrayNice;
                Field<66> lunNice;
                std::memcpy(arrayNice, slot->arrayNiceName, sizeof arrayNice);
                std::memcpy(lunNice, slot->lunNiceName, sizeof lunNice);
                fill_path(*slot, volume, *path);
                slot->previousTick = t0;
                slot->previousCount = c0;
                // Unsigned subtraction keeps the interval right when the tick counter wraps: now =
                // 500 and t0 = 4294966796 give 1000. The difference in counts is taken as a
                // magnitude, so a counter that falls does not produce a huge number.
                const uint32_t elapsed = now - t0, done = count >= c0 ? count - c0 : c0 - count;
                // The rate is per whole second: 100 operations in 2500 ms are divided by 2 and
                // give 50. Below 1000 ms the divisor would be 0, so the rate is set to 0.
                slot->ioRate = elapsed >= 1000 ? done / (elapsed / 1000) : 0;
                slot->classId = classId;
                slot->deviceNumber = deviceNumber;
                std::memcpy(slot->arrayNiceName, arrayNice, sizeof arrayNice);
                std::memcpy(slot->lunNiceName, lunNice, sizeof lunNice);
            }
            // Stored only after the rate is computed, since this sample becomes the earlier one at
            // the next update.
            slot->sampleTick = now;
            slot->sampleCount = count;
            slot->cycleTime = cycle;
        }
    }
}

// Fills the class cache once, with one record for each library slot and an added class 100. An
// update after that changes nothing until the cache has been cleared.
void UpdateClassCache(ClassCache &classes, const qvmp_pvtOptionInfo_t &options)
{
    if (!classes.empty())
        return; // the classes do not change while the server runs
    for (int32_t id = 0; id < QVMP_LAM_SLOTS; ++id) {
        auto r = std::make_unique<ArrayClassRecord>();
        std::memset(r.get(), 0, sizeof *r);
        r->classId = id;
        const char *module = MpapiLamSlotKey[id];
        r->kind = LamNameToExtensionIndex(module);
        put(r->moduleName, module, '!');
        put(r->className, text_of(options.printableLamName[id]).c_str(), '!', false, 25);
        char state[kLamStateBytes];
        // state is read only when the lookup returned 0; a module without an entry counts as not
        // managed.
        r->managed = LamLookupLamsEntry(module, state) == 0 && strcasecmp(state, "managed") == 0 ? 1 : 0;
        r->classFlag = id == 1 || id == 8 || id == 9 || id == 12 ? 1 : 0;
        classes.emplace(id, std::move(r));
    }
    // No library slot describes class 100. UpdateVolumeCache assigns it to volumes of arrayType 1
    // whose first path has bVelmar set, and its search for a class passes over it.
    if (classes.find(100) == classes.end()) {
        auto r = std::make_unique<ArrayClassRecord>();
        std::memset(r.get(), 0, sizeof *r);
        r->classId = 100;
        r->kind = 100;
        put(r->moduleName, "vortagen");
        put(r->className, "Vortagen");
        classes.emplace(100, std::move(r));
    }
}

// Builds a fresh record for each reported volume and puts it in place of the cached one. It also
// writes into the path records, so the caller needs exclusive access to both caches. Volumes no
// longer reported are not removed here.
void UpdateVolumeCache(Caches &c, const ClassCache &classes, const qvmp_pvtVolInfo_t *volumes, uint32_t count,
                       uint32_t cycle)
{
    // Built once before the loop. The loop changes path records but not their volumeIdText, so the
    // keys stay valid throughout.
    auto byVolume = index_paths<std::less<>>(
        c.paths, [](const PathCacheRecord &p) { return std::string_view(p.volumeIdText); });
    for (uint32_t i = 0; i < count; ++i) {
        const qvmp_pvtVolInfo_t &volume = volumes[i];
        const qvmp_pvtVolShowData_t &v = volume.pvtVolData;
        // Can be null even when nPaths is above 0, so each later use checks it.
        const qvmp_pvtPathInfo_t *first = volume.nPaths > 0 ? volume.pvtPathInfo[0] : nullptr;
        auto r = std::make_unique<VolumeCacheRecord>();
        std::memset(r.get(), 0, sizeof *r);
        for (char *na : {r->na1, r->na2, r->na3, r->na4, r->na5, r->na6})
            std::strcpy(na, "NA");
        std::strcpy(r->zero1, "0");
        const std::string id = volume_id(v);
        put(r->volumeIdText, id.c_str(), '!', true, 43);
        // This form stays empty for an empty id, where volumeIdText shows "-". It is written like
        // the paths' volumeIdText, with '!' for spaces, so that it can be looked up in byVolume.
        put(r->volumeIdText2, id.c_str(), '!');
        r->volumeIdSum = ByteSum(id.c_str());
        put(r->deviceNumText, text_of(v.logicDeviceNum).c_str(), '!', true);
        put_number(r->policyText, v.policy);
        put(r->aliveText, v.bDead != 0 ? "0" : "1");
        put_number(r->ioCountText, v.numQios);
        // The frame ids of the paths (only the first path's for families
        // whose volumes lie on one frame), and for lamType 0 the paths' own
        // device numbers.
        const bool allPaths = v.lamType == 0 || v.lamType == 8 || v.lamType == 10;
        std::vector<std::string> frames, numbers;
        std::string frameList, numberList;
        for (int32_t p = 0; p < volume.nPaths && p < QVMP_MAX_PATHS; ++p) {
            const qvmp_pvtPathInfo_t *path = volume.pvtPathInfo[p];
            if (path == nullptr)
                continue;
            if (p == 0 || allPaths)
                join_distinct(frames, frameList, text_of(path->pvtPathData.frameId), 127);
            const std::string number = text_of(path->pvtPathData.logicDeviceNum);
            if (v.lamType == 0 && !number.empty())
                join_distinct(numbers, numberList, number, 127);
        }
        put(r->frameIdList, frameList.c_str(), '!');
        // For lamType 0 the numbers collected from the paths replace the volume's own number
        // written above; if no path has one, the volume's stays.
        if (!numberList.empty())
            put(r->deviceNumText, numberList.c_str(), '!');
        // The array class: by the array type, as the class cache knows it.
        std::string className = first ? text_of(first->pvtPathData.printableLamName) : "";
        int32_t classId = -1;
        bool byArrayType1 = false;
        // Stays 5 unless the volume has arrayType 1 and its class is found.
        r->failoverMode = 5;
        // The family follows from the first path's lamType, with slot 7 standing in when that is
        // out of range. A volume without a first path gets 14, the value for unlisted names.
        const int family =
            first ? ArrayFamilyOfClassName(MpapiLamSlotKey[first->pvtPathData.lamType >= 0 &&
                                                                   first->pvtPathData.lamType < QVMP_LAM_SLOTS
                                                               ? first->pvtPathData.lamType
                                                               : 7])
                  : 14;
        const ArrayClassRecord *found = nullptr;
        // Types 1 to 3 take the first class whose module name is of the same family, and type 1
        // also requires kind 1. Type 0 goes by kind 0 alone. When nothing matches, classId stays
        // -1 and className keeps the first path's printable name.
        if (v.arrayType == 1 || v.arrayType == 2 || v.arrayType == 3) {
            for (const auto &[cid, cls] : classes)
                if (cls && cid != 100 && (v.arrayType != 1 || cls->kind == 1) &&
                    ArrayFamilyOfClassName(cls->moduleName) == family) {
                    found = cls.get();
                    break;
                }
        } else if (v.arrayType == 0) {
            for (const auto &[cid, cls] : classes)
                if (cls && cls->kind == 0) {
                    found = cls.get();
                    break;
                }
        } else {
            className = "Unknown";
        }
        if (found != nullptr) {
            classId = found->classId;
            className = found->className;
            if (v.arrayType == 1) {
                byArrayType1 = true;
                // Only the id changes to 100; className remains that of the class found.
                if (first && first->pvtPathData.bVelmar != 0)
                    classId = 100;
                r->failoverMode = v.vortagenVolArrayFailoverMode;
            }
        }
        r->classId = classId;
        put(r->className, className.c_str(), 0, true);
        // Default owner first, then current owner: 0 and 1 give "SPA!SPB". Volumes without a class
        // found for arrayType 1 show "-!-".
        if (byArrayType1)
            std::snprintf(r->ownerText, sizeof r->ownerText, "%s!%s", owner_name(v.defaultOwner),
                          owner_name(v.currentOwner));
        else
            std::strcpy(r->ownerText, "-!-");
        // A volume the library could not number keeps the number it was
        // given first.
        std::string pseudo = text_of(volume.pseudoDevName);
        // The earlier number is looked up by volume id and not by cache key, because the key
        // contains the frame list and may change. Without a number from 0 to 9999 the next free
        // one is used: with nextDeviceNumber at 5 the name becomes "harddisk5" and the counter 6.
        if (pseudo == "harddisk ??" || pseudo == "harddisk??") {
            int32_t number = -1;
            for (const auto &[key, cached] : c.volumes)
                if (cached && std::strcmp(cached->volumeIdText2, r->volumeIdText2) == 0 &&
                    cached->deviceNumber <= 9999 && cached->deviceNumber >= 0) {
                    number = cached->deviceNumber;
                    break;
                }
            if (number < 0)
                number = c.nextDeviceNumber++;
            pseudo = "harddisk" + std::to_string(number);
        }
        put(r->pseudoName, pseudo.c_str());
        // Reads the number back from the name, so reported and assigned names are handled alike. A
        // name of another form leaves the 0 from the memset.
        std::sscanf(r->pseudoName, "harddisk%d", &r->deviceNumber);
        put(r->arrayNiceName, text_of(v.vortagenArrayNiceName).c_str(), '!', true);
        put(r->lunNiceName, text_of(v.vortagenLunNiceName).c_str(), '!', true);
        r->volArrayMode = static_cast<uint32_t>(v.volArrayMode);
        r->cycleTime = cycle;
        // The volume's paths: their counts, and what the path lists show of
        // the volume.
        auto paths = byVolume.find(r->volumeIdText2);
        if (paths != byVolume.end())
            for (PathCacheRecord *p : paths->second) {
                // The counts start from the zeroed record, so they cover the paths cached at this
                // moment and not the paths listed in volume.
                ++r->pathCount;
                ++(std::strcmp(p->pathMode, "active") == 0 ? r->activePaths : r->otherPaths);
                ++r->unflaggedPaths;
                ++(std::strcmp(p->pathState, "1") == 0 ? r->alivePaths : r->deadPaths);
                r->errorSum += p->numErrors;
                r->rateSum += p->ioRate;
                // UpdatePathCache preserves these four fields, so path records keep them until the
                // next volume update. UpdateAdapterCache counts by this classId.
                p->classId = r->classId;
                p->deviceNumber = r->deviceNumber;
                std::memcpy(p->arrayNiceName, r->arrayNiceName, sizeof p->arrayNiceName);
                std::memcpy(p->lunNiceName, r->lunNiceName, sizeof p->lunNiceName);
            }
        char key[512];
        std::snprintf(key, sizeof key, "%s:%s", r->frameIdList, r->volumeIdText2);
        // A length below 2 means that only the colon is there: neither a frame nor an id is known,
        // so the volume is not cached.
        if (std::strlen(key) < 2)
            continue;
        std::unique_ptr<VolumeCacheRecord> &slot = c.volumes[key];
        // A volume seen for the first time starts with rate 0, whatever its paths sum to.
        if (!slot)
            r->rateSum = 0;
        // The previous record is destroyed here, so a pointer to it must not be kept across an
        // update.
        slot = std::move(r);
    }
}

void ClassKindIds(const ClassCache &classes, int32_t &kind0, int32_t &kind1)
{
    // -1 would not do as the start value, since volumes without a class give it to their paths. If
    // several classes share a kind, the last one visited wins.
    kind0 = kind1 = -2; // no path carries it
    for (const auto &[id, cls] : classes) {
        if (cls && cls->kind == 0)
            kind0 = id;
        if (cls && cls->kind == 1)
            kind1 = id;
    }
}

// Makes one record per bus from two sources: path counts and rates come from the path cache, I/O
// and error totals from the volumes passed in. Adapters not confirmed in this cycle are dropped at
// the end.
void UpdateAdapterCache(Cache<AdapterCacheRecord> &adapters, Cache<PathCacheRecord> &paths,
                        const qvmp_pvtVolInfo_t *volumes, uint32_t count, uint32_t cycle, int32_t kind0,
                        int32_t kind1)
{
    auto byBus =
        index_paths<NoCase>(paths, [](const PathCacheRecord &p) { return std::string_view(p.busIdText); });
    std::map<std::string, std::pair<long long, long long>> sums; // numQios, numErrors by bus
    std::map<std::string, AdapterCacheRecord> counts;            // the cached paths of each bus
    for (uint32_t i = 0; i < count; ++i) {
        const qvmp_pvtVolInfo_t &volume = volumes[i];
        for (int32_t p = 0; p < volume.nPaths && p < QVMP_MAX_PATHS; ++p) {
            const qvmp_pvtPathInfo_t *path = volume.pvtPathInfo[p];
            if (path == nullptr)
                continue;
            const qvmp_pvtPathShowData_t &d = path->pvtPathData;
            // Each path builds a whole record that replaces the one before it, so the adapter
            // path, enabled flag and done count shown for a bus are those of its last path.
            auto r = std::make_unique<AdapterCacheRecord>();
            std::memset(r.get(), 0, sizeof *r);
            put_number(r->busIdText, d.busId);
            put_number(r->busIdText2, d.busId);
            r->busIdSum = ByteSum(r->busIdText2);
            const std::string hwPath = text_of(d.hwPath);
            // Keeps what comes before the target: "port2\path0\tgt5\lun7" is cut to "port2\path0\"
            // and then loses its last backslash. A path without "tgt" is kept whole.
            size_t tgt = hwPath.find("tgt");
            std::string adapter = tgt == std::string::npos ? hwPath : hwPath.substr(0, tgt);
            if (!adapter.empty() && adapter.back() == '\\')
                adapter.pop_back();
            put(r->adapterPath, adapter.c_str());
            std::strcpy(r->zero1, "0");
            std::strcpy(r->zero2, "0");
            put(r->enabledText, d.bDisabled == 0 ? "1" : "0");
            // Placeholders: the totals are known only after the last path and are written by the
            // loop over sums.
            std::strcpy(r->ioCountText, "0");
            std::strcpy(r->errorCountText, "0");
            put_number(r->iosDoneText, d.nIosDoneDown);
            // Every path of a bus finds the same cached paths: they are
            // counted once a bus, each path's record taking the counts.
            auto counted = counts.find(r->busIdText2);
            if (counted == counts.end()) {
                AdapterCacheRecord &n = counts[r->busIdText2];
                std::memset(&n, 0, sizeof n);
                auto listed = byBus.find(std::string_view(r->busIdText2));
                if (listed != byBus.end())
                    for (const PathCacheRecord *cached : listed->second) {
                        if (cached->busIdSum != r->busIdSum)
                            continue;
                        ++n.pathCount;
                        ++(std::strcmp(cached->pathMode, "active") == 0 ? n.activePaths : n.otherPaths);
                        ++n.unflaggedPaths;
                        ++(std::strcmp(cached->pathState, "1") == 0 ? n.alivePaths : n.deadPaths);
                        n.kind0Paths += cached->classId == kind0;
                        n.kind1Paths += cached->classId == kind1;
                        n.rateSum += cached->ioRate;
                        // Set only when a cached path is counted. A bus without one keeps 0, so
                        // the purge below removes it unless cycle is itself 0.
                        n.cycleTime = cycle;
                    }
                counted = counts.find(r->busIdText2);
            }
            const AdapterCacheRecord &n = counted->second;
            r->pathCount = n.pathCount;
            r->activePaths = n.activePaths;
            r->otherPaths = n.otherPaths;
            r->unflaggedPaths = n.unflaggedPaths;
            r->alivePaths = n.alivePaths;
            r->deadPaths = n.deadPaths;
            r->kind0Paths = n.kind0Paths;
            r->kind1Paths = n.kind1Paths;
            r->rateSum = n.rateSum;
            r->cycleTime = n.cycleTime;
            std::pair<long long, long long> &sum = sums[r->busIdText];
            sum.first += d.numQios;
            sum.second += d.numErrors;
            std::unique_ptr<AdapterCacheRecord> &slot = adapters[r->busIdText];
            if (!slot)
                r->rateSum = 0;
            slot = std::move(r);
        }
    }
    // Runs after the main loop because every further path of a bus replaces the record, which
    // would discard totals written earlier.
    for (const auto &[bus, sum] : sums) {
        auto found = adapters.find(bus);
        if (found == adapters.end() || !found->second)
            continue;
        put_number(found->second->ioCountText, sum.first);
        put_number(found->second->errorCountText, sum.second);
    }
    PurgeStaleAdapters(adapters, cycle);
}

void PurgeStaleAdapters(Cache<AdapterCacheRecord> &adapters, uint32_t cycle)
{
    // The test is for inequality and not for age, so it does not depend on cycle values growing.
    // Empty slots go too.
    std::erase_if(adapters,
                  [&](const auto &entry) { return !entry.second || entry.second->cycleTime != cycle; });
}

// Returns 1 and leaves the cache as it was when the options cannot be read. It takes no mutex,
// while the volume and adapter builders read the classes under arrayClassMutex, so the caller has
// to hold that one.
int BuildArrayClassCache()
{
    qvmp_pvtOptionInfo_t options;
    std::memset(&options, 0, sizeof options);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    if (MpapiPvtOption(0, 0, &options, &status) != 0)
        return 1;
    UpdateClassCache(caches().classes, options);
    return 0;
}

int BuildPathCache()
{
    HeapCompact(GetProcessHeap(), 0);
    // Taken once before the query, so all paths of an update share one sample time.
    const uint32_t now = GetTickCount();
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    if (GetVolumes(&count, &volumes) != 0)
        return 1;
    UpdatePathCache(caches().paths, volumes, count, now, server().lastCycleTime.load());
    FreeVolumes(count, volumes);
    return 0;
}

// Returns 1 with the cache untouched if the volumes cannot be read. The path and volume mutexes
// are the caller's to hold, as only the class mutex is taken here.
int BuildVolumeCache()
{
    HeapCompact(GetProcessHeap(), 0);
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    if (GetVolumes(&count, &volumes) != 0)
        return 1;
    // Inside the path and volume mutexes the class mutex may be taken;
    // without it the volumes find no class.
    ServerState &s = server();
    ClassCache none;
    // The wait is limited to kMutexWait, and 0 means the mutex was obtained. Otherwise the update
    // still runs with an empty class cache, so volumes and their paths get classId -1 until a
    // later cycle.
    const bool classes = s.arrayClassMutex.wait(kMutexWait) == 0;
    UpdateVolumeCache(caches(), classes ? caches().classes : none, volumes, count, s.lastCycleTime.load());
    if (classes)
        s.arrayClassMutex.release();
    FreeVolumes(count, volumes);
    return 0;
}

// Fetches the volumes before taking a mutex, so neither is held during the library call.
int BuildAdapterCache()
{
    HeapCompact(GetProcessHeap(), 0);
    ServerState &s = server();
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    if (GetVolumes(&count, &volumes) != 0)
        return 1;
    // The class ids are read under the class mutex, the paths under the
    // path cache's; the worker holds neither while it runs this builder. A
    // mutex not obtained counts nothing.
    Caches &c = caches();
    int32_t kind0 = -2, kind1 = -2;
    if (s.arrayClassMutex.wait(kMutexWait) == 0) {
        ClassKindIds(c.classes, kind0, kind1);
        // Released before the path mutex is requested. The volume builder takes the class mutex
        // while the path mutex is held, so holding them here in the opposite order could leave
        // both sides waiting for each other.
        s.arrayClassMutex.release();
    }
    Cache<PathCacheRecord> none;
    // Without the path mutex the update sees no cached paths, so the adapters get cycle 0 and, for
    // any other cycle value, the purge empties the adapter cache.
    const bool paths = s.pathCacheMutex.wait(kMutexWait) == 0;
    UpdateAdapterCache(c.adapters, paths ? c.paths : none, volumes, count, s.lastCycleTime.load(), kind0,
                       kind1);
    if (paths)
        s.pathCacheMutex.release();
    FreeVolumes(count, volumes);
    return 0;
}

} // namespace qvadmin
