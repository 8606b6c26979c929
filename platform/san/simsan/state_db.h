// state.db: the array-side state that outlives a host reboot and a restart
// of simsan (README.md gives the schema). Every change is committed before
// the command that made it is answered.
#pragma once

#include "target.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace simsan
{

struct HostData {
    std::string array;
    Wwpn initiator = 0;
    Wwpn target = 0;
    std::string host;
    uint8_t page = 0;
    std::vector<uint8_t> payload;
    uint64_t count = 0; // how many times the host sent this page on this nexus
};

class StateDb
{
public:
    StateDb() = default;
    ~StateDb();
    StateDb(const StateDb &) = delete;
    StateDb &operator=(const StateDb &) = delete;

    bool open(const std::string &path, std::string &error);

    bool load_pr(const std::string &lunKey, PrState &out);
    void save_pr(const std::string &lunKey, const PrState &state);
    std::optional<uint32_t> load_owner(const std::string &lunKey);
    void save_owner(const std::string &lunKey, uint32_t owner);
    std::optional<int64_t> load_setting(const std::string &lunKey, const std::string &name);
    void save_setting(const std::string &lunKey, const std::string &name, int64_t value);
    // Drops everything kept for a LUN (it left the fabric).
    void forget_lun(const std::string &lunKey);

    // What a host sent to an array by LOG SELECT (the latest per nexus and page).
    void save_host_data(const HostData &data);
    std::vector<HostData> host_data(const std::string &array);

private:
    bool exec(const char *sql);
    std::mutex mutex_;
    sqlite3 *db_ = nullptr;
};

} // namespace simsan
