// The TCP ports one process listens on, from /proc: the LISTEN rows of
// /proc/net/tcp and tcp6 whose socket inode the process holds among its
// descriptors. Another program listening on the same machine does not count.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace vtn::testing {

inline std::set<std::uint16_t> listening_ports(pid_t pid) {
    constexpr const char* kListen = "0A";
    std::map<std::string, std::uint16_t> listeners;  // socket inode -> local port
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string row;
        std::getline(in, row);  // the header
        while (std::getline(in, row)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream cols(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (!cols || state != kListen || colon == std::string::npos) continue;
            listeners[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    std::set<std::uint16_t> ports;
    std::error_code ec;
    for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end;
         fd.increment(ec)) {
        std::error_code gone;  // a descriptor closed meanwhile
        const std::string target = std::filesystem::read_symlink(fd->path(), gone).string();
        if (gone || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
        if (auto it = listeners.find(target.substr(8, target.size() - 9)); it != listeners.end())
            ports.insert(it->second);
    }
    return ports;
}

}  // namespace vtn::testing
