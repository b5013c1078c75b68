/*
 * What each frame cost besides its wall time: the drawing thread's CPU time at
 * every flip, and at each mode's first and last frame the X server's CPU time,
 * the program's whole (every thread's) and both processes' resident memory; at exit both processes' peak resident
 * memory. meshbench names the X server it started in MESHDEMO_SERVER_PID.
 *
 * The server's CPU time is read through its process CPU clock
 * (clock_getcpuclockid), which Linux lets any process read: nanoseconds, where
 * /proc/PID/stat counts clock ticks of 10 ms, a whole percent of a short
 * mode's server time. Memory is read from /proc: statm's resident pages,
 * and for the peak status's VmHWM, which Linux updates lazily (it can lag a
 * reading of statm), so the peak is the most of every reading and VmHWM at
 * each mode's end and at exit. Each read is a system call or two on a stack
 * buffer: nothing is allocated while the program runs, and a mode's two reads
 * fall outside its frames' count but for one frame each.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "recorder.h"

/* One mode's readings: [0] as its first frame's flip returned, [1] when the mode ended
 * (the next mode asked for, SDL_Quit, or exit); -1 where a reading could not be had. */
struct mode_costs {
    int begun, ended;
    unsigned long from_frame, to_frame; /* the flip of the first reading; the flips done at the second */
    int64_t server_cpu_ns[2], process_cpu_ns[2]; /* the program's every thread's, beside the drawing thread's */
    long long rss_bytes[2], server_rss_bytes[2];
    long long peak_rss_bytes, server_peak_rss_bytes; /* the most resident by the mode's end */
};

static struct mode_costs costs[MAX_MODES];
static long server_pid; /* 0: no server named */
static clockid_t server_clock;
static int server_clock_ok;
static long long peak_rss_bytes = -1, server_peak_rss_bytes = -1;

__attribute__((constructor)) static void find_server(void)
{
    const char *pid = getenv("MESHDEMO_SERVER_PID");
    if (!pid || !*pid) return;
    char *end = NULL;
    const long value = strtol(pid, &end, 10);
    if (value <= 0 || (end && *end)) {
        fprintf(stderr, "meshdemo recorder: MESHDEMO_SERVER_PID=%s is not a process id; the X server is not read\n", pid);
        return;
    }
    server_pid = value;
    server_clock_ok = clock_getcpuclockid((pid_t)value, &server_clock) == 0;
}

static int64_t clock_ns(clockid_t clock)
{
    struct timespec t;
    if (clock_gettime(clock, &t) != 0) return -1;
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* A small /proc file into buf (NUL-terminated); its length, or -1. */
static ssize_t read_proc(const char *path, char *buf, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = read(fd, buf, size - 1);
    close(fd);
    if (got <= 0) return -1;
    buf[got] = '\0';
    return got;
}

/* Resident memory in bytes, statm's second field (pages); -1 where it cannot be read. */
static long long resident_bytes(const char *statm)
{
    char buf[160];
    if (read_proc(statm, buf, sizeof buf) < 0) return -1;
    char *at = NULL;
    strtoll(buf, &at, 10);
    const long long pages = strtoll(at, NULL, 10);
    return pages > 0 ? pages * sysconf(_SC_PAGESIZE) : -1;
}

/* The peak resident memory in bytes, status's VmHWM (kB); -1 where it cannot be read. */
static long long peak_bytes(const char *status)
{
    char buf[4096];
    if (read_proc(status, buf, sizeof buf) < 0) return -1;
    const char *line = strstr(buf, "\nVmHWM:");
    if (!line) return -1;
    const long long kib = strtoll(line + 7, NULL, 10);
    return kib > 0 ? kib * 1024 : -1;
}

static void server_path(char *path, size_t size, const char *file)
{
    snprintf(path, size, "/proc/%ld/%s", server_pid, file);
}

static void keep_most(long long *most, long long seen)
{
    if (seen > *most) *most = seen;
}

static void read_peaks(void)
{
    char path[64];
    keep_most(&peak_rss_bytes, peak_bytes("/proc/self/status"));
    if (server_pid) {
        server_path(path, sizeof path, "status");
        keep_most(&server_peak_rss_bytes, peak_bytes(path));
    }
}

static void read_mode(struct mode_costs *c, int which)
{
    char path[64];
    c->server_cpu_ns[which] = server_clock_ok ? clock_ns(server_clock) : -1;
    c->process_cpu_ns[which] = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    c->rss_bytes[which] = resident_bytes("/proc/self/statm");
    keep_most(&peak_rss_bytes, c->rss_bytes[which]);
    c->server_rss_bytes[which] = -1;
    if (server_pid) {
        server_path(path, sizeof path, "statm");
        c->server_rss_bytes[which] = resident_bytes(path);
        keep_most(&server_peak_rss_bytes, c->server_rss_bytes[which]);
    }
}

void record_frame_costs(unsigned long frame)
{
    run.thread_cpu_ns[frame] = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (!run.mode_calls || run.mode_calls > MAX_MODES) return;
    struct mode_costs *c = &costs[run.mode_calls - 1];
    if (c->begun || frame != run.modes[run.mode_calls - 1].frame) return;
    c->begun = 1;
    c->from_frame = frame;
    read_mode(c, 0);
}

void end_mode_costs(void)
{
    if (!run.mode_calls || run.mode_calls > MAX_MODES) return;
    struct mode_costs *c = &costs[run.mode_calls - 1];
    if (!c->begun || c->ended) return;
    c->ended = 1;
    c->to_frame = run.flips < MAX_FLIPS ? run.flips : MAX_FLIPS;
    read_mode(c, 1);
    read_peaks();
    c->peak_rss_bytes = peak_rss_bytes;
    c->server_peak_rss_bytes = server_peak_rss_bytes;
}

static void write_pair_ll(FILE *out, const char *key, const long long pair[2])
{
    if (pair[0] < 0 || pair[1] < 0) fprintf(out, ", \"%s\": null", key);
    else fprintf(out, ", \"%s\": [%lld, %lld]", key, pair[0], pair[1]);
}

static void write_bytes(FILE *out, const char *key, long long bytes)
{
    fputs(key, out);
    if (bytes > 0) fprintf(out, "%lld", bytes);
    else fputs("null", out);
}

void write_frame_costs(FILE *out, unsigned long timed)
{
    end_mode_costs();
    read_peaks();
    fputs(",\n  \"thread_cpu_ns\": [", out);
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%lld", k ? "," : "", (long long)run.thread_cpu_ns[k]);
    fputs("],\n  \"mode_costs\": [", out);
    int first = 1;
    for (unsigned long k = 0; k < run.mode_calls && k < MAX_MODES; ++k) {
        const struct mode_costs *c = &costs[k];
        if (!c->begun || !c->ended) continue;
        const long long cpu[2] = {c->server_cpu_ns[0], c->server_cpu_ns[1]};
        const long long process[2] = {c->process_cpu_ns[0], c->process_cpu_ns[1]};
        fprintf(out, "%s\n    {\"mode_call\": %lu, \"from_frame\": %lu, \"to_frame\": %lu", first ? "" : ",", k,
                c->from_frame, c->to_frame);
        write_pair_ll(out, "server_cpu_ns", cpu);
        write_pair_ll(out, "process_cpu_ns", process);
        write_pair_ll(out, "rss_bytes", c->rss_bytes);
        write_pair_ll(out, "server_rss_bytes", c->server_rss_bytes);
        write_bytes(out, ", \"peak_rss_bytes\": ", c->peak_rss_bytes);
        write_bytes(out, ", \"server_peak_rss_bytes\": ", c->server_peak_rss_bytes);
        fputc('}', out);
        first = 0;
    }
    write_bytes(out, "\n  ],\n  \"memory\": {\"peak_rss_bytes\": ", peak_rss_bytes);
    write_bytes(out, ", \"server_pid\": ", server_pid);
    write_bytes(out, ", \"server_peak_rss_bytes\": ", server_peak_rss_bytes);
    fputc('}', out);
}
