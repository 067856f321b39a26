/* The installed C interface as a C program uses it: built against qov_link.h, linked with the shared
 * library alone, pinging a link-host (the installed one, given as the argument) on loopback. Prints OK. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qov_link.h>

/* Callback for nftw: a non-zero result, as from a failed remove(), ends the walk. It relies on
   FTW_DEPTH, which visits a folder's contents before the folder, since remove() deletes only empty
   folders. */
static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

/* The host's first line, "address RECORD", waiting at most 30 s. */
static int read_record(int fd, char* record, size_t size) {
    char line[1100];
    size_t used = 0;
    /* Only polls without input count, 300 of 100 ms each; the second condition keeps a byte for
       the terminator. */
    for (int waits = 0; waits < 300 && used + 1 < sizeof line;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            ++waits;
            continue;
        }
        /* One byte at a time, so nothing after the newline is taken from the pipe. End of file, as
           when the host exits early, ends the wait at once. */
        if (read(fd, &line[used], 1) != 1) break;
        if (line[used] == '\n') {
            line[used] = '\0';
            if (strncmp(line, "address ", 8) != 0) return 0;
            snprintf(record, size, "%s", line + 8);
            return 1;
        }
        ++used;
    }
    return 0;
}

/* Returns 1 only when the answer is exactly the expected JSON text; the strings and the client are
   released here through the library's own functions. */
static int ping(const char* record, const char* token) {
    qov_link_options options;
    qov_link_options_init(&options);
    options.timeout_ms = 20000;
    options.bind_address = "127.0.0.1:0";
    qov_link_client* client = NULL;
    char* error = NULL;
    if (qov_link_client_new(record, token, &options, &client, &error) != QOV_LINK_OK) {
        fprintf(stderr, "capi consumer: client: %s\n", error ? error : "?");
        qov_link_string_free(error);
        return 0;
    }
    char* answer = NULL;
    const qov_link_status status = qov_link_ping(client, &answer, &error);
    const int ok = status == QOV_LINK_OK && answer && strcmp(answer, "{\"result\":\"pong\"}") == 0;
    if (!ok)
        fprintf(stderr, "capi consumer: ping: %s: %s %s\n", qov_link_status_text(status), answer ? answer : "",
                error ? error : "");
    qov_link_string_free(answer);
    qov_link_string_free(error);
    qov_link_client_free(client);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char scratch[] = "/tmp/qov-capi-consumer-XXXXXX";
    if (!mkdtemp(scratch)) return 2;
    char data[64], token_path[80];
    snprintf(data, sizeof data, "%s/data", scratch);
    snprintf(token_path, sizeof token_path, "%s/token", data);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 2;
    const pid_t host = fork();
    if (host == 0) {
        /* The copy on descriptor 1 lacks close-on-exec, so it survives the exec while both pipe
           originals close. */
        dup2(out[1], 1);
        execl(argv[1], argv[1], "serve", "--data", data, "--bind", "127.0.0.1:0", "--trust", "token", (char*)NULL);
        /* _exit skips the stdio flushing and exit handlers inherited from the parent. */
        _exit(127);
    }
    /* With the parent's write end open, read_record would never see end of file after the host
       exits. */
    close(out[1]);

    int ok = 0;
    char record[1100], token[256] = "";
    if (read_record(out[0], record, sizeof record)) {
        FILE* f = fopen(token_path, "r");
        if (f && fgets(token, sizeof token, f)) token[strcspn(token, "\r\n")] = '\0';
        if (f) fclose(f);
        ok = token[0] != '\0' && ping(record, token);
    } else {
        fprintf(stderr, "capi consumer: link-host printed no address\n");
    }

    kill(host, SIGTERM);
    int status;
    /* Checks every 10 ms; after 1000 rounds, about 10 s, the host is killed and reaped, so the
       folder is not removed under a running process. */
    for (int waits = 0; waitpid(host, &status, WNOHANG) != host; ++waits) {
        if (waits == 1000) {
            kill(host, SIGKILL);
            waitpid(host, &status, 0);
            break;
        }
        struct timespec t = {0, 10000000L};
        nanosleep(&t, NULL);
    }
    close(out[0]);
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok) return 1;
    printf("OK\n");
    return 0;
}
