/*
 * Registers a LUN of the simulated fabric as a disk resource of the cluster. add_disk finds a
 * route from a member host to the LUN, reads block 0 through it and takes the disk's identity from
 * the signature stored there, writing a new one if the field is zero. That signature is then
 * compared with the disks already registered, and only a new one gets a name, a group, registry
 * parameters and a resource row. The helpers report failure as false plus a text in error, which
 * add_disk hands on unchanged.
 */
#include "qv/cluster/disks.h"

#include "qv/cluster/registry.h"
#include "qv/san/client.h"
#include "qv/san/fabric.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace qv::cluster
{

namespace
{

namespace san = qv::san;

// Place of the four-byte disk signature in a master boot record, just before the partition table.
constexpr size_t kSignatureOffset = 440;

// A path to the LUN from a member host: its initiator and an array port.
struct LunPath {
    std::string host;
    san::Wwpn initiator = 0, target = 0;
    uint32_t blockSize = 512;
};

// Takes the first route that works, in the order of db.nodes(), then host adapters, ports and
// targets. A node counts only if the array masks the LUN to it and one of its ports is zoned to a
// target port of that same array; masking or zoning alone is not enough.
bool find_path(ClusterDb &db, const san::Topology &topology, const DiskRequest &request, LunPath &out,
               std::string &error)
{
    const san::ArrayConfig *array = topology.find_array(request.array);
    if (!array) {
        error = "the fabric has no array " + request.array;
        return false;
    }
    const san::LunConfig *lun = nullptr;
    for (const san::LunConfig &l : array->luns)
        if (l.lun == request.lun)
            lun = &l;
    if (!lun) {
        error = "array " + request.array + " has no LUN " + std::to_string(request.lun);
        return false;
    }
    out.blockSize = lun->blockSize;
    for (const NodeRow &node : db.nodes()) {
        const san::HostConfig *host = topology.find_host(node.name);
        if (!host)
            continue;
        std::vector<uint32_t> masked = topology.masked_luns(*array, node.name);
        if (std::find(masked.begin(), masked.end(), request.lun) == masked.end())
            continue;
        for (const san::HbaConfig &hba : host->hbas)
            for (const san::PortConfig &port : hba.ports)
                for (san::Wwpn target : topology.zoned_targets(port.wwpn)) {
                    // A port may be zoned to several arrays, so the target is traced back to its
                    // owner and kept only when that is the requested array.
                    std::optional<san::TargetPortRef> ref = topology.find_target(target);
                    if (ref && topology.arrays[ref->array].name == array->name) {
                        out = {node.name, port.wwpn, target, lun->blockSize};
                        return true;
                    }
                }
    }
    error = "no node of the cluster sees LUN " + std::to_string(request.lun) + " of " + request.array;
    return false;
}

// Moves exactly one block, so the buffer must be one device block long. The same buffer is the
// source when write is set and the destination otherwise.
bool block_zero(san::Client &client, const LunPath &path, uint32_t lun, std::vector<uint8_t> &block,
                bool write, std::string &error)
{
    // READ(10) or WRITE(10) of one block at LBA 0.
    uint8_t cdb[10] = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0, 0, 0, 0, 1, 0};
    san::Command c;
    c.initiator = path.initiator;
    c.target = path.target;
    c.lun = lun;
    c.cdb = cdb;
    c.timeoutMs = 10000;
    if (write) {
        c.direction = san::DataDirection::Out;
        c.dataOut = block;
    } else {
        c.direction = san::DataDirection::In;
        c.dataIn = block;
    }
    // The first command of a nexus may answer with a unit attention; ask again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A delivered command with a status other than good is tried again, up to three times in
        // all, while a transport failure ends the loop at once.
        san::Reply r = client.execute(c);
        if (r.transport == san::Transport::Delivered && r.scsiStatus == san::kGood)
            return true;
        if (r.transport != san::Transport::Delivered) {
            error = "the fabric did not carry the command to the LUN";
            return false;
        }
    }
    error = std::string("the LUN refused ") + (write ? "WRITE" : "READ") + " of block 0";
    return false;
}

// Mixes the clock, the LUN number and the array name, so that two LUNs signed at the same clock
// reading still tend to differ. Zero is turned into 1, because add_disk reads a zero signature as
// a disk that has none.
uint32_t fresh_signature(const DiskRequest &request)
{
    uint64_t t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint32_t s = static_cast<uint32_t>(t ^ (t >> 32)) ^ (request.lun * 0x9E3779B9u);
    for (char ch : request.array)
        s = s * 31 + static_cast<uint8_t>(ch);
    return s ? s : 1;
}

bool set_dword(HKEY key, const char16_t *name, DWORD value)
{
    return ClusterRegSetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4) == 0;
}

} // namespace

bool add_disk(ClusterDb &db, const DiskRequest &request, std::string &resource, uint32_t &signature,
              std::string &error)
{
    san::Topology topology;
    LunPath path;
    if (!san::load_topology(db.fabric(), topology, error) || !find_path(db, topology, request, path, error))
        return false;
    std::unique_ptr<san::Client> client = san::Client::connect(db.fabric(), path.host, &error);
    if (!client)
        return false;
    std::vector<uint8_t> block(path.blockSize);
    if (!block_zero(*client, path, request.lun, block, false, error))
        return false;
    // Copied byte for byte in both directions, so the number keeps the host's byte order on disk
    // and in the registry. The fixed offsets used here, up to 511, need a block of at least 512
    // bytes.
    std::memcpy(&signature, block.data() + kSignatureOffset, 4);
    if (!signature) {
        signature = fresh_signature(request);
        std::memcpy(block.data() + kSignatureOffset, &signature, 4);
        // The boot record's closing mark, 0x55 then 0xAA in the last two of the first 512 bytes.
        // The rest of the block goes back as it was read.
        block[510] = 0x55;
        block[511] = 0xAA;
        if (!block_zero(*client, path, request.lun, block, true, error))
            return false;
    }
    // One resource a signature.
    std::vector<ResourceRow> disks;
    for (const ResourceRow &r : db.resources())
        if (r.type == kDiskType)
            disks.push_back(r);
    for (const ResourceRow &r : disks) {
        HKEY params = nullptr;
        // bound stays 0 when the key or the value is absent. The signature is nonzero by now, so
        // such a resource can't match.
        DWORD bound = 0, size = 4, type = 0;
        if (open_registry_key(db.dir(), "Resources\\" + r.name + "\\Parameters", false, &params) == 0) {
            ClusterRegQueryValue(params, u"DiskSignature", &type, reinterpret_cast<BYTE *>(&bound), &size);
            ClusterRegCloseKey(params);
        }
        if (bound == signature) {
            error = r.name + " is that disk already";
            return false;
        }
    }
    // Takes the lowest free number, so gaps are filled: with "Cluster Disk 1" and "Cluster Disk 3"
    // present, the new one is "Cluster Disk 2".
    for (size_t n = 1;; ++n) {
        resource = "Cluster Disk " + std::to_string(n);
        ResourceRow existing;
        if (!db.find_resource(resource, existing))
            break;
    }
    GroupRow group;
    // A group that does not exist yet is created with the first node as its owner.
    if (!db.find_group(request.group, group)) {
        std::vector<NodeRow> nodes = db.nodes();
        group = {request.group, nodes.empty() ? 0 : nodes.front().id, 1};
        if (!db.add_group(group, error))
            return false;
    }
    HKEY params = nullptr;
    if (open_registry_key(db.dir(), "Resources\\" + resource + "\\Parameters", true, &params) != 0) {
        error = "cannot write the cluster registry";
        return false;
    }
    // The parameters are written before the resource row, so the row never appears without its
    // signature. SharedVolume is written only on request; otherwise the value is simply absent.
    bool ok = set_dword(params, u"DiskSignature", signature) &&
              (!request.sharedVolume || set_dword(params, u"SharedVolume", 1));
    ClusterRegCloseKey(params);
    if (!ok || !db.add_resource({resource, group.name, kDiskType, false, 3}, error))
        return false;
    return !request.quorum || db.set_quorum_resource(resource);
}

} // namespace qv::cluster
