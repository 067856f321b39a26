// A program that adds entries to a device's spool file from outside the host, as fast as it can, the
// way the spool folder's rules in spool.hpp tell other programs to.
//
//   spool_appender raw <spool folder> <file stem> <writer> <count>
//       with open, flock and write alone, as a C program that knows nothing of the store would;
//   spool_appender store <data folder> <device> <writer> <count>
//       through a SpoolStore of its own, as a second host process would.
//
// Entry i of writer w has msg_id "w<w>-<i>", ts_ms i and from "writer-<w>", so the reader can tell that
// each writer's entries all came, once each and in order. Lines are not synced: a crash is not what is
// tested, and a sync per line would make the writer too slow to press on the store's commits.
// Exits 0 when every entry was written, 1 with a message on stderr otherwise.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <qov/stores/spool.hpp>

namespace {

// Enough body that a commit's rewrite of the file takes a while, which widens the race it must not lose.
const std::string padding(120, 'p');

std::string line_of(int writer, long i) {
    return R"({"msg_id":"w)" + std::to_string(writer) + "-" + std::to_string(i) + R"(","ts_ms":)" + std::to_string(i) +
           R"(,"from":"writer-)" + std::to_string(writer) + R"(","kind":"msg","body":")" + padding + "\"}\n";
}

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "spool_appender: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

int append_raw(const std::string& folder, const std::string& stem, int writer, long count) {
    const std::string lock_path = folder + "/.lock";
    const std::string data_path = folder + "/" + stem + ".jsonl";
    // The lock file is never replaced, so one descriptor serves every line.
    const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return fail("open", lock_path);
    for (long i = 0; i < count; ++i) {
        const std::string line = line_of(writer, i);
        int rc;
        do rc = ::flock(lock, LOCK_EX);
        while (rc < 0 && errno == EINTR);
        if (rc < 0) return fail("lock", lock_path);
        // Opened under the lock: a commit may have put a new file in the old one's place since the last line.
        const int data = ::open(data_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (data < 0) return fail("open", data_path);
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(data, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("write", data_path);
            done += static_cast<std::size_t>(n);
        }
        if (::close(data) < 0) return fail("close", data_path);
        if (::flock(lock, LOCK_UN) < 0) return fail("unlock", lock_path);
    }
    ::close(lock);
    return 0;
}

int append_store(const std::string& root, const std::string& device, int writer, long count) {
    auto store = qov::stores::SpoolStore::open(root);
    if (!store) {
        std::fprintf(stderr, "spool_appender: %s\n", store.error().message.c_str());
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        const qov::proto::SpoolEntry entry{"w" + std::to_string(writer) + "-" + std::to_string(i),
                                           static_cast<std::uint64_t>(i),
                                           "writer-" + std::to_string(writer),
                                           "msg",
                                           padding,
                                           std::nullopt};
        if (auto appended = (*store)->append(device, entry); !appended) {
            std::fprintf(stderr, "spool_appender: %s\n", appended.error().message.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: spool_appender raw|store <folder> <stem or device> <writer> <count>\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const int writer = std::atoi(argv[4]);
    const long count = std::atol(argv[5]);
    if (mode == "raw") return append_raw(argv[2], argv[3], writer, count);
    if (mode == "store") return append_store(argv[2], argv[3], writer, count);
    std::fprintf(stderr, "spool_appender: unknown mode %s\n", argv[1]);
    return 2;
}
