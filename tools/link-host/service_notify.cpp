#include "service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace qov::tools {

namespace {

void notify(const std::string& state) {
    if (!std::getenv("NOTIFY_SOCKET")) return;
    // A manager that cannot be told is no reason to stop serving: the notice is best effort.
    (void)::sd_notify(0, state.c_str());
}

// A status is one line of the notice; a line break in it would start a field of its own.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// What notify_reloaded repeats; signal handlers on other threads read it.
std::mutex ready_mutex;
std::optional<std::string> ready_notice;

std::optional<std::string> last_ready() {
    const std::lock_guard lock(ready_mutex);
    return ready_notice;
}

}  // namespace

void notify_ready(std::string_view status) {
    std::string notice = "READY=1\nSTATUS=" + one_line(status);
    {
        const std::lock_guard lock(ready_mutex);
        ready_notice = notice;
    }
    notify(notice);
}

void notify_reloaded() {
    if (auto notice = last_ready()) notify(*notice);
}

void notify_reloading() {
    if (!last_ready()) return;
    // Managers that track reloads by notice want the monotonic time the reload began.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ull +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notify_stopping() {
    notify("STOPPING=1");
}

}  // namespace qov::tools
