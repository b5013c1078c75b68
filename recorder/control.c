/*
 * The profiler's and the counter's windows: perf's control fifos, callgrind's
 * client requests for the program, and vgdb for the X server's callgrind.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <callgrind.h> /* valgrind's client requests: a few instructions that do nothing outside it */

#include "recorder.h"

/* Writes a command to every control fifo named in MESHDEMO_PROFILE_CONTROL. */
void tell_profiler(const char *command)
{
    char path[PATH_MAX];
    for (const char *at = run.profile_control; at && *at;) {
        const char *end = strchr(at, ',');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len < sizeof path) {
            memcpy(path, at, len);
            path[len] = '\0';
            /* Non-blocking: a profiler that is gone must not stop the run. */
            const int fifo = open(path, O_WRONLY | O_NONBLOCK);
            if (fifo >= 0) {
                if (write(fifo, command, strlen(command)) < 0) { /* nothing to do: the profile misses it */ }
                close(fifo);
            }
        }
        at = end ? end + 1 : NULL;
    }
}

/* Runs "vgdb --pid=SERVER words..." and waits for it: the program stands
 * still while the server's callgrind switches. */
static void tell_server(const char *first, const char *second)
{
    if (!run.count_server || !*run.count_server) return;
    char pid[64];
    snprintf(pid, sizeof pid, "--pid=%s", run.count_server);
    char *argv[] = {"vgdb", pid, (char *)first, (char *)second, NULL};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    extern char **environ;
    pid_t child;
    int status = 0;
    if (posix_spawnp(&child, "vgdb", &quiet, NULL, argv, environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++run.count_server_failures;
    posix_spawn_file_actions_destroy(&quiet);
}

/* The server switches on before the program and off after it, so that
 * neither count holds the other's switch. */
static void open_count_window(void)
{
    tell_server("instrumentation", "on");
    run.count_open = 1;
    CALLGRIND_START_INSTRUMENTATION;
}

void close_count_window(unsigned long mode, const char *how)
{
    CALLGRIND_STOP_INSTRUMENTATION;
    run.count_open = 0;
    char name[96];
    snprintf(name, sizeof name, "mode %lu frames %lu-%lu%s", mode, run.count_first, run.count_last, how);
    CALLGRIND_DUMP_STATS_AT(name);
    tell_server("instrumentation", "off");
    tell_server("dump", name);
    ++run.count_dumps;
}

/* After each of the program's flips: frames count_first to count_last of the
 * current mode are counted. */
void switch_count_window(void)
{
    if (!run.mode_calls || run.mode_calls > MAX_MODES) return;
    if (run.count_modes && !(run.mode_calls <= 32 && (run.count_modes >> (run.mode_calls - 1) & 1u))) return;
    const unsigned long frame = run.flips - run.modes[run.mode_calls - 1].frame;
    if (frame == run.count_first && !run.count_open) open_count_window();
    else if (frame == run.count_last + 1 && run.count_open) close_count_window(run.mode_calls, "");
}
