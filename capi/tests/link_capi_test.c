/* The C interface from C, against a real link-host on loopback: pairing through a pairing URI and a key
 * file, calls and their answers, the host's error answer, follows (pulled and called back) ending with the
 * host's feed, a call timing out on a stopped host, an unreachable host, a client freed with a call
 * in flight, out-parameters cleared before any argument is checked, the phone's key from memory and the
 * host's record and the credential read back.
 *
 *   link_capi_test LINK_HOST
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <qov_link.h>

static int failures = 0;
static const char* link_host;
static char scratch[256];
static char data_dir[300];
/* The credential the host handed the paired phone: a second client of the same key calls with it. */
static char credential[80];

#define CHECK(cond, ...)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            ++failures;                                                        \
            fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                      \
            fputc('\n', stderr);                                               \
        }                                                                      \
    } while (0)

/* A status and the texts a call handed out, released together. */
typedef struct {
    qov_link_status status;
    char* answer;
    char* error;
} outcome;

static void release(outcome* o) {
    qov_link_string_free(o->answer);
    qov_link_string_free(o->error);
    o->answer = o->error = NULL;
}

static const char* or_none(const char* text) {
    return text ? text : "(none)";
}

static int contains(const char* text, const char* part) {
    return text && strstr(text, part) != NULL;
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* ---- link-host as a child process ---- */

typedef struct {
    pid_t pid;
    int in;  /* its standard input: the feed */
    int out; /* its standard output */
    char record[1100];
} host_process;

/* Starts `argv` with its standard input and output on pipes; stderr goes to a file in the scratch folder. */
/* Stops the process and waits until it is stopped: kill only queues the signal, and a host still running on
 * the other core could answer one more datagram. */
static int stop_process(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (kill(pid, SIGSTOP) != 0) return 0;
    for (int i = 0; i < 500; ++i) {
        FILE* f = fopen(path, "r");
        char state = 0;
        if (f) {
            /* "pid (comm) state ...": the state follows the last ')'. */
            char line[512];
            if (fgets(line, sizeof line, f)) {
                const char* close = strrchr(line, ')');
                if (close && close[1] == ' ') state = close[2];
            }
            fclose(f);
        }
        if (state == 'T' || state == 't') return 1;
        sleep_ms(10);
    }
    return 0;
}

static pid_t spawn(char* const argv[], int* in, int* out) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        char err_path[400];
        snprintf(err_path, sizeof err_path, "%s/host.err", scratch);
        const int err = open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        if (err >= 0) dup2(err, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    *in = to_child[1];
    *out = from_child[0];
    return pid;
}

/* A line of the child's output, waiting at most `seconds`. */
static int read_line(int fd, char* line, size_t size, double seconds) {
    size_t used = 0;
    const double deadline = now_seconds() + seconds;
    while (used + 1 < size) {
        const double left = deadline - now_seconds();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            line[used] = '\0';
            return 1;
        }
        line[used++] = c;
    }
    line[used] = '\0';
    return 0;
}

static int start_host(host_process* host) {
    char* argv[] = {(char*)link_host, "serve", "--data", data_dir, "--bind", "127.0.0.1:0", "--feed", "updates", NULL};
    host->pid = spawn(argv, &host->in, &host->out);
    char line[1100];
    if (host->pid < 0 || !read_line(host->out, line, sizeof line, 30) || strncmp(line, "address ", 8) != 0) {
        fprintf(stderr, "link-host printed no address: %s\n", line);
        return 0;
    }
    snprintf(host->record, sizeof host->record, "%s", line + 8);
    return 1;
}

/* Runs a link-host command to its end; its first line of output goes to `line`. */
static int run_host_command(char* const argv[], char* line, size_t size) {
    int in, out;
    const pid_t pid = spawn(argv, &in, &out);
    close(in);
    if (pid < 0) return -1;
    line[0] = '\0';
    read_line(out, line, size, 30);
    close(out);
    int status = 0;
    for (int waited = 0; waited < 3000; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

static void stop_host(host_process* host) {
    kill(host->pid, SIGCONT);
    kill(host->pid, SIGTERM);
    int status;
    for (int waited = 0; waited < 1000; ++waited) {
        if (waitpid(host->pid, &status, WNOHANG) == host->pid) break;
        sleep_ms(10);
        if (waited == 999) {
            kill(host->pid, SIGKILL);
            waitpid(host->pid, &status, 0);
        }
    }
    if (host->in >= 0) close(host->in);
    close(host->out);
}

static void feed(host_process* host, const char* line) {
    const size_t n = strlen(line);
    CHECK(write(host->in, line, n) == (ssize_t)n, "writing the feed: %s", strerror(errno));
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

/* ---- a follow whose deltas the library calls back ---- */

typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int deltas;
    char last[256];
    int ended; /* the last call came */
    qov_link_status end_status;
    int end_had_error;
    int calls_after_end;
    qov_link_client* client; /* when set, the first delta's call tries a blocking call of it */
    qov_link_status call_from_callback;
} callback_log;

static void on_delta(void* user, qov_link_status status, const char* delta, const char* error) {
    callback_log* log = user;
    pthread_mutex_lock(&log->mutex);
    if (log->ended) {
        ++log->calls_after_end;
    } else if (status == QOV_LINK_OK) {
        if (log->client && log->deltas == 0) {
            char* answer = NULL;
            log->call_from_callback = qov_link_ping(log->client, &answer, NULL);
            qov_link_string_free(answer);
        }
        ++log->deltas;
        snprintf(log->last, sizeof log->last, "%s", delta);
    } else {
        log->ended = 1;
        log->end_status = status;
        log->end_had_error = error != NULL;
    }
    pthread_cond_broadcast(&log->cond);
    pthread_mutex_unlock(&log->mutex);
}

/* Waits up to `ms` for the log to have `deltas` deltas (or to end, with deltas < 0). */
static int wait_log(callback_log* log, int deltas, int ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) until.tv_sec += 1, until.tv_nsec -= 1000000000L;
    pthread_mutex_lock(&log->mutex);
    int rc = 0;
    while (rc == 0 && !(deltas < 0 ? log->ended : log->deltas >= deltas))
        rc = pthread_cond_timedwait(&log->cond, &log->mutex, &until);
    const int reached = deltas < 0 ? log->ended : log->deltas >= deltas;
    pthread_mutex_unlock(&log->mutex);
    return reached;
}

/* ---- a call in flight while its client is freed ---- */

typedef struct {
    qov_link_client* client;
    outcome result;
    pthread_mutex_t mutex;
    int returned;
} in_flight_call;

static void* ping_in_flight(void* arg) {
    in_flight_call* call = arg;
    outcome result = {0};
    result.status = qov_link_ping(call->client, &result.answer, &result.error);
    pthread_mutex_lock(&call->mutex);
    call->result = result;
    call->returned = 1;
    pthread_mutex_unlock(&call->mutex);
    return NULL;
}

static int has_returned(in_flight_call* call) {
    pthread_mutex_lock(&call->mutex);
    const int returned = call->returned;
    pthread_mutex_unlock(&call->mutex);
    return returned;
}

/* ---- the cases ---- */

static void constants(void) {
    CHECK(strlen(qov_link_version()) >= 5, "version %s", qov_link_version());
    for (int s = QOV_LINK_OK; s <= QOV_LINK_INTERNAL; ++s)
        CHECK(strcmp(qov_link_status_text((qov_link_status)s), "unknown status") != 0, "status %d has no text", s);
    CHECK(strcmp(qov_link_status_text((qov_link_status)99), "unknown status") == 0, "out of range");
}

static void bad_arguments(const char* record) {
    struct {
        const char* uri;
        const char* record;
        const char* token;
        const char* why;
    } cases[] = {
        {"https://example.invalid/", NULL, NULL, "does not start with"},
        {"qov-link:?id=00&addr=127.0.0.1:1&code=x", NULL, NULL, "id is not 64 hex digits"},
        {NULL, "not-a-record", "t", "address record"},
        {NULL, record, NULL, "NULL"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        qov_link_client* client = (qov_link_client*)1;
        char* error = NULL;
        const qov_link_status s = cases[i].uri
                                      ? qov_link_client_new_uri(cases[i].uri, NULL, &client, &error)
                                      : qov_link_client_new(cases[i].record, cases[i].token, NULL, &client, &error);
        CHECK(s == QOV_LINK_INVALID_ARGUMENT, "case %zu: %s", i, qov_link_status_text(s));
        CHECK(client == NULL, "case %zu left a client", i);
        CHECK(contains(error, cases[i].why), "case %zu: %s", i, or_none(error));
        qov_link_string_free(error);
    }

    /* Options whose size was never set. */
    {
        qov_link_options unset = {0};
        unset.timeout_ms = 5;
        qov_link_client* client = NULL;
        char* error = NULL;
        const qov_link_status s = qov_link_client_new(record, "t", &unset, &client, &error);
        CHECK(s == QOV_LINK_INVALID_ARGUMENT && contains(error, "size"), "%s: %s", qov_link_status_text(s),
              or_none(error));
        qov_link_string_free(error);
    }

    /* A key file that holds no key, and one that is not there. */
    char path[400];
    snprintf(path, sizeof path, "%s/not.key", scratch);
    FILE* f = fopen(path, "w");
    fputs("xyz\n", f);
    fclose(f);
    qov_link_options options;
    qov_link_options_init(&options);
    options.key_file = path;
    qov_link_client* client = NULL;
    char* error = NULL;
    qov_link_status s = qov_link_client_new(record, "t", &options, &client, &error);
    CHECK(s == QOV_LINK_INVALID_ARGUMENT && contains(error, "does not hold a secret key"), "%s: %s",
          qov_link_status_text(s), or_none(error));
    qov_link_string_free(error);
    snprintf(path, sizeof path, "%s/missing.key", scratch);
    s = qov_link_client_new(record, "t", &options, &client, &error);
    CHECK(s == QOV_LINK_IO && contains(error, "missing.key"), "%s: %s", qov_link_status_text(s), or_none(error));
    qov_link_string_free(error);
}

static qov_link_options loopback_options(uint32_t timeout_ms, const char* key_file) {
    qov_link_options options;
    qov_link_options_init(&options);
    options.timeout_ms = timeout_ms;
    options.key_file = key_file;
    options.bind_address = "127.0.0.1:0";
    return options;
}

/* Pairs through a pairing URI with a key file, then makes calls as that phone. */
static qov_link_client* paired_phone(host_process* host, const char* key_path) {
    char uri[1200];
    char* argv[] = {(char*)link_host, "pairing", "--data", data_dir, NULL};
    CHECK(run_host_command(argv, uri, sizeof uri) == 0, "link-host pairing");
    CHECK(strncmp(uri, "qov-link:?", 10) == 0, "pairing printed %s", uri);

    char* error = NULL;
    CHECK(qov_link_key_file_create(key_path, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    /* Never over an existing key: it is the phone's identity. */
    CHECK(qov_link_key_file_create(key_path, &error) == QOV_LINK_IO && contains(error, "File exists"), "%s",
          or_none(error));
    qov_link_string_free(error);

    const qov_link_options options = loopback_options(20000, key_path);
    qov_link_client* client = NULL;
    qov_link_status s = qov_link_client_new_uri(uri, &options, &client, &error);
    CHECK(s == QOV_LINK_OK, "%s: %s", qov_link_status_text(s), or_none(error));
    qov_link_string_free(error);
    if (!client) return NULL;

    outcome o = {0};
    o.status = qov_link_pair(client, "phone", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK, "pair: %s: %s", qov_link_status_text(o.status), or_none(o.error));
    CHECK(contains(o.answer, "\"result\":\"paired\"") && contains(o.answer, "\"token\":"), "pair: %s",
          or_none(o.answer));
    CHECK(o.error == NULL, "an error text on success");
    const char* handed = o.answer ? strstr(o.answer, "\"token\":\"") : NULL;
    if (handed) snprintf(credential, sizeof credential, "%.*s", (int)strcspn(handed + 9, "\""), handed + 9);
    CHECK(strlen(credential) == 32, "credential %s", credential);
    release(&o);
    /* The code is used up; pairing again works only because the client took the credential it was handed. */
    o.status = qov_link_pair(client, "phone", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK, "pair again: %s: %s", qov_link_status_text(o.status), or_none(o.error));
    release(&o);
    (void)host;
    return client;
}

/* Pings from several threads at once on one client. */
typedef struct {
    qov_link_client* client;
    int answered;
} pinger;

static void* ping_rounds(void* arg) {
    pinger* p = arg;
    for (int i = 0; i < 20; ++i) {
        char* answer = NULL;
        if (qov_link_ping(p->client, &answer, NULL) == QOV_LINK_OK && answer &&
            strcmp(answer, "{\"result\":\"pong\"}") == 0)
            ++p->answered;
        qov_link_string_free(answer);
    }
    return NULL;
}

static void calls(host_process* host, qov_link_client* client) {
    outcome o = {0};
    o.status = qov_link_ping(client, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && o.answer && strcmp(o.answer, "{\"result\":\"pong\"}") == 0, "ping: %s %s",
          qov_link_status_text(o.status), or_none(o.answer));
    release(&o);

    pinger pingers[8];
    pthread_t threads[8];
    for (int i = 0; i < 8; ++i) {
        pingers[i].client = client;
        pingers[i].answered = 0;
        pthread_create(&threads[i], NULL, ping_rounds, &pingers[i]);
    }
    for (int i = 0; i < 8; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(pingers[i].answered == 20, "thread %d: %d of 20 pings answered", i, pingers[i].answered);
    }

    o.status = qov_link_send(client, "alice", "phone", "{\"n\":1}", "hello from C", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "\"result\":\"send-result\""), "send: %s %s",
          qov_link_status_text(o.status), or_none(o.answer));
    release(&o);
    o.status = qov_link_history(client, "alice", 0, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "hello from C"), "history: %s", or_none(o.answer));
    release(&o);
    o.status = qov_link_history_all(client, 1, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "\"result\":\"all-history\"") && contains(o.answer, "alice"),
          "history_all: %s", or_none(o.answer));
    release(&o);
    o.status = qov_link_list_endpoints(client, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "alice"), "list: %s", or_none(o.answer));
    release(&o);
    const uint64_t after = 0;
    o.status = qov_link_digest(client, "alice", &after, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "\"result\":\"digest\""), "digest: %s", or_none(o.answer));
    release(&o);

    /* What a gateway queues reaches the phone's drain once. */
    char line[200];
    char* enqueue[] = {(char*)link_host, "enqueue", "phone",  "--data",       data_dir,
                       "--from",         "gw",      "--body", "queued for C", NULL};
    CHECK(run_host_command(enqueue, line, sizeof line) == 0, "enqueue: %s", line);
    o.status = qov_link_drain(client, "phone", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && contains(o.answer, "queued for C"), "drain: %s", or_none(o.answer));
    release(&o);
    o.status = qov_link_drain(client, "phone", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK && !contains(o.answer, "queued for C"), "second drain: %s", or_none(o.answer));
    release(&o);

    /* The generic exchange: any request as text; what is not one is refused before it leaves. */
    /* A paired key with a token that is not its credential is refused. */
    o.status = qov_link_exchange(client, "{\"rpc\":\"ping\",\"token\":\"whatever\"}", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_ERROR_ANSWER && contains(o.answer, "unauthorized"), "exchange: %s %s",
          qov_link_status_text(o.status), or_none(o.answer));
    release(&o);
    const char* not_requests[] = {"{", "{\"rpc\":\"reboot\"}",
                                  "{\"rpc\":\"digest-follow\",\"token\":\"t\",\"endpoint\":\"e\"}"};
    for (size_t i = 0; i < sizeof not_requests / sizeof not_requests[0]; ++i) {
        o.status = qov_link_exchange(client, not_requests[i], &o.answer, &o.error);
        CHECK(o.status == QOV_LINK_INVALID_ARGUMENT && o.answer == NULL && o.error, "exchange %s: %s", not_requests[i],
              qov_link_status_text(o.status));
        release(&o);
    }
    o.status = qov_link_send(client, NULL, "phone", NULL, "x", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_INVALID_ARGUMENT, "send without a target: %s", qov_link_status_text(o.status));
    release(&o);
    (void)host;
}

/* A phone the host does not know, with a wrong token: every call is answered `error`. */
static void error_answers(host_process* host) {
    const qov_link_options options = loopback_options(20000, NULL);
    qov_link_client* stranger = NULL;
    char* error = NULL;
    CHECK(qov_link_client_new(host->record, "not-the-token", &options, &stranger, &error) == QOV_LINK_OK, "%s",
          or_none(error));
    qov_link_string_free(error);
    if (!stranger) return;
    outcome o = {0};
    o.status = qov_link_ping(stranger, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_ERROR_ANSWER, "ping: %s", qov_link_status_text(o.status));
    CHECK(o.error && strcmp(o.error, "unauthorized") == 0, "error text %s", or_none(o.error));
    CHECK(contains(o.answer, "\"result\":\"error\"") && contains(o.answer, "unauthorized"), "answer %s",
          or_none(o.answer));
    release(&o);
    o.status = qov_link_pair(stranger, "intruder", &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_ERROR_ANSWER && contains(o.error, "unauthorized"), "pair: %s %s",
          qov_link_status_text(o.status), or_none(o.error));
    release(&o);
    qov_link_follow* follow = NULL;
    CHECK(qov_link_follow_open(stranger, "updates", &follow, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    if (follow) {
        char* delta = NULL;
        const qov_link_status s = qov_link_follow_next(follow, 20000, &delta, &error);
        CHECK(s == QOV_LINK_ERROR_ANSWER && contains(error, "unauthorized"), "follow: %s %s", qov_link_status_text(s),
              or_none(error));
        qov_link_string_free(error);
        qov_link_string_free(delta);
        qov_link_follow_free(follow);
    }
    qov_link_client_free(stranger);
}

static void follows(host_process* host, qov_link_client* client, const char* key_path) {
    char* error = NULL;
    char* delta = NULL;
    qov_link_follow* pulled = NULL;
    CHECK(qov_link_follow_open(client, "updates", &pulled, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    if (!pulled) return;

    /* Nothing fed yet: the wait runs out and the follow goes on. */
    qov_link_status s = qov_link_follow_next(pulled, 200, &delta, &error);
    CHECK(s == QOV_LINK_TIMED_OUT && delta == NULL, "%s", qov_link_status_text(s));
    qov_link_string_free(error);
    feed(host, "first delta\n");
    s = qov_link_follow_next(pulled, 20000, &delta, &error);
    CHECK(s == QOV_LINK_OK && delta && strcmp(delta, "first delta") == 0, "%s %s %s", qov_link_status_text(s),
          or_none(delta), or_none(error));
    qov_link_string_free(delta);
    qov_link_string_free(error);

    /* A follow closed by the phone answers CLOSED from then on. */
    qov_link_follow* closed = NULL;
    CHECK(qov_link_follow_open(client, "updates", &closed, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    qov_link_follow_close(closed);
    s = qov_link_follow_next(closed, 1000, &delta, &error);
    CHECK(s == QOV_LINK_CLOSED && delta == NULL, "%s", qov_link_status_text(s));
    qov_link_string_free(error);
    qov_link_follow_close(closed);
    qov_link_follow_free(closed);

    /* A follow called back on the library's thread. The host may take a moment to count it as a follower,
     * so lines are fed until one reaches it. */
    callback_log log = {
        PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, "", 0, QOV_LINK_OK, 0, 0, NULL, QOV_LINK_OK};
    log.client = client;
    qov_link_follow* pushed = NULL;
    CHECK(qov_link_follow_start(client, "updates", on_delta, &log, &pushed, &error) == QOV_LINK_OK, "%s",
          or_none(error));
    qov_link_string_free(error);
    int reached = 0;
    for (int round = 0; round < 100 && !reached; ++round) {
        feed(host, "pushed delta\n");
        reached = wait_log(&log, 1, 200);
    }
    CHECK(reached, "no delta reached the callback");
    pthread_mutex_lock(&log.mutex);
    CHECK(strcmp(log.last, "pushed delta") == 0, "callback got %s", log.last);
    /* It would wait on the thread it runs on. */
    CHECK(log.call_from_callback == QOV_LINK_INVALID_ARGUMENT, "a call from the callback: %s",
          qov_link_status_text(log.call_from_callback));
    pthread_mutex_unlock(&log.mutex);

    /* Follows outlive their client's free: ended by it, the callback's last call made, their handles still
     * to be freed. */
    {
        /* The paired phone's key: its follows are served. */
        const qov_link_options options = loopback_options(20000, key_path);
        qov_link_client* other = NULL;
        CHECK(qov_link_client_new(host->record, credential, &options, &other, &error) == QOV_LINK_OK, "%s",
              or_none(error));
        qov_link_string_free(error);
        callback_log orphan = {
            PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, "", 0, QOV_LINK_OK, 0, 0, NULL, QOV_LINK_OK};
        qov_link_follow* called = NULL;
        qov_link_follow* polled = NULL;
        CHECK(qov_link_follow_start(other, "updates", on_delta, &orphan, &called, NULL) == QOV_LINK_OK, "start");
        CHECK(qov_link_follow_open(other, "updates", &polled, NULL) == QOV_LINK_OK, "open");
        qov_link_client_free(other);
        CHECK(wait_log(&orphan, -1, 1), "the free did not end the callback follow");
        CHECK(orphan.end_status == QOV_LINK_CLOSED, "ended with %s", qov_link_status_text(orphan.end_status));
        s = qov_link_follow_next(polled, 1000, &delta, &error);
        CHECK(s == QOV_LINK_CLOSED, "pulled after the free: %s", qov_link_status_text(s));
        qov_link_string_free(delta);
        qov_link_string_free(error);
        qov_link_follow_free(called);
        qov_link_follow_free(polled);
    }

    /* The feed's end ends both follows: the callback's last call, and CLOSED without an error text. */
    close(host->in);
    host->in = -1;
    CHECK(wait_log(&log, -1, 20000), "the callback follow did not end");
    pthread_mutex_lock(&log.mutex);
    CHECK(log.end_status == QOV_LINK_CLOSED && !log.end_had_error, "ended with %s",
          qov_link_status_text(log.end_status));
    pthread_mutex_unlock(&log.mutex);
    for (int i = 0; i < 200; ++i) {
        s = qov_link_follow_next(pulled, 20000, &delta, &error);
        if (s != QOV_LINK_OK) break;
        CHECK(strcmp(delta, "pushed delta") == 0, "pulled %s", delta);
        qov_link_string_free(delta);
    }
    CHECK(s == QOV_LINK_CLOSED && error == NULL, "pulled follow ended with %s: %s", qov_link_status_text(s),
          or_none(error));
    qov_link_string_free(error);
    s = qov_link_follow_next(pulled, 1000, &delta, &error);
    CHECK(s == QOV_LINK_CLOSED, "after its end: %s", qov_link_status_text(s));
    qov_link_string_free(error);
    qov_link_follow_free(pulled);
    qov_link_follow_free(pushed);
    pthread_mutex_lock(&log.mutex);
    CHECK(log.calls_after_end == 0, "%d calls after the last", log.calls_after_end);
    pthread_mutex_unlock(&log.mutex);
}

/* A host that stops answering (stopped with SIGSTOP) times the call out; one never there is unreachable. */
static void timeouts(host_process* host, const char* key_path) {
    const qov_link_options options = loopback_options(500, key_path);
    qov_link_client* client = NULL;
    char* error = NULL;
    CHECK(qov_link_client_new(host->record, credential, &options, &client, &error) == QOV_LINK_OK, "%s",
          or_none(error));
    qov_link_string_free(error);
    if (!client) return;
    outcome o = {0};
    o.status = qov_link_ping(client, &o.answer, &o.error);
    CHECK(o.status == QOV_LINK_OK, "ping before: %s %s", qov_link_status_text(o.status), or_none(o.error));
    release(&o);
    CHECK(stop_process(host->pid), "link-host did not stop");
    o.status = qov_link_ping(client, &o.answer, &o.error);
    kill(host->pid, SIGCONT);
    CHECK(o.status == QOV_LINK_TIMED_OUT && o.answer == NULL, "stopped host: %s %s", qov_link_status_text(o.status),
          or_none(o.error));
    release(&o);
    qov_link_client_free(client);

    /* A UDP socket that never answers: the handshake finds no host. Its id is the live host's. */
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    CHECK(bind(silent, (struct sockaddr*)&addr, sizeof addr) == 0 &&
              getsockname(silent, (struct sockaddr*)&addr, &len) == 0,
          "silent socket: %s", strerror(errno));
    char record[200];
    snprintf(record, sizeof record, "%.64s@127.0.0.1:%d", host->record, ntohs(addr.sin_port));
    client = NULL;
    CHECK(qov_link_client_new(record, "t", &options, &client, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    if (client) {
        o.status = qov_link_ping(client, &o.answer, &o.error);
        CHECK(o.status == QOV_LINK_UNREACHABLE && contains(o.error, "connect"), "%s: %s",
              qov_link_status_text(o.status), or_none(o.error));
        release(&o);
        qov_link_client_free(client);
    }

    /* Freed with a call in flight (no time limit, so only the free can end it): the call returns CLOSED and
     * the free returns. */
    const qov_link_options unlimited = loopback_options(0, NULL);
    CHECK(qov_link_client_new(record, "t", &unlimited, &client, &error) == QOV_LINK_OK, "%s", or_none(error));
    qov_link_string_free(error);
    if (client) {
        in_flight_call call = {client, {0}, PTHREAD_MUTEX_INITIALIZER, 0};
        pthread_t thread;
        pthread_create(&thread, NULL, ping_in_flight, &call);
        sleep_ms(200);
        qov_link_client_free(client);
        for (int i = 0; i < 2000 && !has_returned(&call); ++i) sleep_ms(10);
        const int returned = has_returned(&call);
        CHECK(returned, "the call in flight never returned");
        if (returned) {
            pthread_join(thread, NULL);
            CHECK(call.result.status == QOV_LINK_CLOSED, "in flight: %s %s", qov_link_status_text(call.result.status),
                  or_none(call.result.error));
            release(&call.result);
        }
    }
    close(silent);
}

/* A variable that held an earlier call's string, freed since: every call clears it before it checks its
 * arguments, so a caller that frees what it is handed never frees that string twice. */
static void reused_variables(qov_link_client* client) {
    static char freed_before;
    char* const stale = &freed_before;
    const uint64_t after = 1;
    for (int i = 0; i < 11; ++i) {
        char* answer = stale;
        char* error = stale;
        qov_link_status s = QOV_LINK_OK;
        switch (i) {
            case 0: s = qov_link_pair(client, NULL, &answer, &error); break;
            case 1: s = qov_link_send(client, "t", NULL, NULL, "b", &answer, &error); break;
            case 2: s = qov_link_digest(client, NULL, &after, &answer, &error); break;
            case 3: s = qov_link_history(client, NULL, 0, &answer, &error); break;
            case 4: s = qov_link_drain(client, NULL, &answer, &error); break;
            case 5: s = qov_link_exchange(client, NULL, &answer, &error); break;
            case 6: s = qov_link_ping(NULL, &answer, &error); break;
            case 7: s = qov_link_history_all(NULL, 0, &answer, &error); break;
            case 8: s = qov_link_client_id(NULL, &answer); break;
            case 9: s = qov_link_client_host(NULL, &answer); break;
            case 10: s = qov_link_client_credential(NULL, &answer); break;
        }
        CHECK(s == QOV_LINK_INVALID_ARGUMENT, "case %d: %s", i, qov_link_status_text(s));
        CHECK(answer == NULL, "case %d: the stale answer came back", i);
        /* The last three have no error text to give. */
        if (i < 8) {
            CHECK(error != stale, "case %d: the stale error came back", i);
            if (error != stale) qov_link_string_free(error);
        }
    }
    qov_link_follow* follow = (qov_link_follow*)stale;
    char* error = stale;
    qov_link_status s = qov_link_follow_start(client, "updates", NULL, NULL, &follow, &error);
    CHECK(s == QOV_LINK_INVALID_ARGUMENT && follow == NULL && error != stale, "follow_start: %s",
          qov_link_status_text(s));
    if (error != stale) qov_link_string_free(error);
}

/* The phone's key from memory (as an app's keystore keeps it), and what a client tells of the host and of
 * the credential it presents, which is all an app needs to make its next client. */
static void keys_in_memory(host_process* host, qov_link_client* phone, const char* key_path) {
    char seed[80] = {0};
    FILE* f = fopen(key_path, "r");
    CHECK(f && fgets(seed, sizeof seed, f), "cannot read %s", key_path);
    if (f) fclose(f);
    seed[strcspn(seed, "\n")] = '\0';

    char* record = NULL;
    char* held = NULL;
    CHECK(qov_link_client_host(phone, &record) == QOV_LINK_OK && record && strcmp(record, host->record) == 0,
          "host record %s, not %s", or_none(record), host->record);
    CHECK(qov_link_client_credential(phone, &held) == QOV_LINK_OK && held && strcmp(held, credential) == 0,
          "credential %s, not the one handed over", or_none(held));

    qov_link_options options = loopback_options(20000, NULL);
    options.key_seed_hex = seed;
    qov_link_client* again = NULL;
    char* error = NULL;
    qov_link_status s = qov_link_client_new(record ? record : host->record, held ? held : "", &options, &again, &error);
    CHECK(s == QOV_LINK_OK, "%s: %s", qov_link_status_text(s), or_none(error));
    qov_link_string_free(error);
    error = NULL;
    if (again) {
        char* id = NULL;
        char* phone_id = NULL;
        CHECK(qov_link_client_id(again, &id) == QOV_LINK_OK && qov_link_client_id(phone, &phone_id) == QOV_LINK_OK &&
                  id && phone_id && strcmp(id, phone_id) == 0,
              "the seed's id %s, not the key file's %s", or_none(id), or_none(phone_id));
        qov_link_string_free(id);
        qov_link_string_free(phone_id);
        /* The host knows the paired key by the seed alone. */
        outcome o = {0};
        o.status = qov_link_ping(again, &o.answer, &o.error);
        CHECK(o.status == QOV_LINK_OK, "ping with the seed: %s %s", qov_link_status_text(o.status), or_none(o.error));
        release(&o);
        qov_link_client_free(again);
    }
    qov_link_string_free(record);
    qov_link_string_free(held);

    /* A seed that is not one, and a seed with a key file too. */
    const char* bad_seeds[] = {"xyz", "0123", seed};
    for (size_t i = 0; i < sizeof bad_seeds / sizeof bad_seeds[0]; ++i) {
        options.key_seed_hex = bad_seeds[i];
        options.key_file = i == 2 ? key_path : NULL;
        again = NULL;
        s = qov_link_client_new(host->record, "t", &options, &again, &error);
        CHECK(s == QOV_LINK_INVALID_ARGUMENT && again == NULL && contains(error, "key_seed_hex"),
              "seed case %zu: %s %s", i, qov_link_status_text(s), or_none(error));
        CHECK(!contains(error, seed), "the error shows the seed");
        qov_link_string_free(error);
        error = NULL;
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: link_capi_test LINK_HOST\n");
        return 2;
    }
    link_host = argv[1];
    signal(SIGPIPE, SIG_IGN);
    snprintf(scratch, sizeof scratch, "%s/qov-capi-XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    if (!mkdtemp(scratch)) return 2;
    snprintf(data_dir, sizeof data_dir, "%s/data", scratch);

    host_process host = {0};
    if (!start_host(&host)) return 1;
    char key_path[400];
    snprintf(key_path, sizeof key_path, "%s/phone.key", scratch);

    constants();
    bad_arguments(host.record);
    qov_link_client* phone = paired_phone(&host, key_path);
    if (phone) {
        calls(&host, phone);
        reused_variables(phone);
        keys_in_memory(&host, phone, key_path);
        error_answers(&host);
        timeouts(&host, key_path);
        follows(&host, phone, key_path);
        qov_link_client_free(phone);
    }
    stop_host(&host);
    if (failures) {
        char err_path[400];
        snprintf(err_path, sizeof err_path, "%s/host.err", scratch);
        fprintf(stderr, "(link-host's standard error is in %s)\n", err_path);
        return 1;
    }
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    printf("OK\n");
    return 0;
}
