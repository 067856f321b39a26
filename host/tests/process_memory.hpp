#pragma once
// This process's memory figures as the kernel reports them, for tests that print what a load costs.

#include <fstream>
#include <string>
#include <string_view>

namespace qov::testing {

// A "<field>: <n> kB" line of /proc/self/status (VmRSS, VmHWM, VmSize, ...), in KiB; -1 when absent.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace qov::testing
