// The fabric's machine list and the hosts tables kept in step with it.
#include "fabric_hosts.h"

#include "qv/cluster/membership.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace simctl
{
namespace
{

namespace fs = std::filesystem;

struct Member {
    std::string host, dir;
};

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<Member> read_members(const std::string &path)
{
    std::vector<Member> members;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Member m;
        if (fields >> m.host >> m.dir && m.host[0] != '#')
            members.push_back(m);
    }
    return members;
}

// Lines naming a fabric host go; the other members' lines come at the end.
// Other lines (a cluster's, a test's own) stay as they were.
bool write_hosts(const Member &self, const std::vector<Member> &members, const std::set<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Member &m : members)
        if (m.dir != self.dir)
            entries.emplace_back(m.host, m.dir);
    return qv::cluster::write_hosts_table(self.dir, entries, names);
}

// An exclusive lock on the fabric's list while it and the tables change, so
// that machines made at once on one fabric all end up listed.
class ListLock
{
public:
    explicit ListLock(const std::string &path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~ListLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace

bool join_fabric_hosts(const std::string &fabric, const std::string &host, const std::string &machine,
                       std::string &error)
{
    const std::string path = fabric + "/machines";
    ListLock lock(fabric + "/machines.lock");
    if (!lock.held()) {
        error = "cannot lock " + path;
        return false;
    }
    std::vector<Member> members;
    std::error_code ec;
    for (const Member &m : read_members(path))
        if (upper(m.host) != upper(host) && m.dir != machine && fs::exists(m.dir + "/machine.json", ec))
            members.push_back(m);
    members.push_back({upper(host), machine});
    std::string text;
    for (const Member &m : members)
        text += m.host + " " + m.dir + "\n";
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    std::set<std::string> names;
    for (const Member &m : members)
        names.insert(upper(m.host));
    for (const Member &m : members)
        if (!write_hosts(m, members, names)) {
            error = "cannot write the hosts table of " + m.dir;
            return false;
        }
    return true;
}

} // namespace simctl
