// The memory returner: hands the heap's free pages back to the system after a burst (see link_host.hpp).

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "link_host.hpp"

namespace qov::tools::link_host {

namespace {

// How often the thread looks.
constexpr auto PERIOD = std::chrono::seconds(1);
// What the host may hold beyond its heap in use without a trim: its code, libraries and thread stacks,
// and a working margin of free heap.
constexpr std::size_t SLACK = 16u << 20;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

MemoryReturner::MemoryReturner() : thread_([this] { run(); }) {}

MemoryReturner::~MemoryReturner() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void MemoryReturner::run() {
    std::size_t last_in_use = SIZE_MAX;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, PERIOD, [this] { return stopping_; })) {
        const struct mallinfo2 info = ::mallinfo2();
        const std::size_t in_use = info.uordblks + info.hblkhd;
        if (in_use <= last_in_use && resident_bytes() > in_use + SLACK) ::malloc_trim(0);
        last_in_use = in_use;
    }
}

}  // namespace qov::tools::link_host
