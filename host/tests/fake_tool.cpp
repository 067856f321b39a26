// A stand-in for the digest tool in the follow tests. It records how it was started in
// $QOV_FAKE_TOOL_DIR/run-<pid> (the pid, then one argument per line) and then obeys the commands appended
// to $QOV_FAKE_TOOL_DIR/cmd-<pid>, one per line:
//   hex <bytes in hex>             write exactly these bytes to standard output
//   repeat <count> <bytes in hex>  write these bytes `count` times over
//   exit                           exit at once
// It gives up by itself after a minute without a command, so a failed test leaves no process behind.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(3);  // nobody reads any more
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("QOV_FAKE_TOOL_DIR");
    if (!dir) return 2;
    const std::string base = std::string(dir) + "/";
    const std::string pid = std::to_string(::getpid());
    {
        // Written under a temporary name and renamed, so a reader never sees half a record.
        const std::string tmp = base + "tmp-" + pid;
        std::ofstream out(tmp);
        out << pid << '\n';
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
        out.close();
        std::rename(tmp.c_str(), (base + "run-" + pid).c_str());
    }

    const std::string commands = base + "cmd-" + pid;
    std::streamoff offset = 0;
    auto idle_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(60)) {
        std::ifstream in(commands, std::ios::binary);
        if (in) {
            in.seekg(offset);
            std::string line;
            // Only whole lines: the test may be in the middle of appending one.
            while (std::getline(in, line) && !in.eof()) {
                offset = in.tellg();
                idle_since = std::chrono::steady_clock::now();
                if (line == "exit") return 0;
                if (line.starts_with("hex ")) write_all(from_hex(line.substr(4)));
                if (line.starts_with("repeat ")) {
                    std::istringstream words(line.substr(7));
                    std::size_t count = 0;
                    std::string hex;
                    words >> count >> hex;
                    const std::string unit = from_hex(hex);
                    std::string block;
                    while (count > 0) {
                        // Written in blocks, so a long run never sits whole in memory.
                        const std::size_t n =
                            std::min<std::size_t>(count, 65536 / std::max<std::size_t>(unit.size(), 1) + 1);
                        block.clear();
                        for (std::size_t i = 0; i < n; ++i) block += unit;
                        write_all(block);
                        count -= n;
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 1;
}
