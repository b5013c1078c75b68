/*
 * Lockstep: two runs on one CPU take turns frame by frame, so that each frame
 * of one is drawn between two frames of the other, and what the machine does
 * over time hits both alike. meshbench makes, for each round, a small file of
 * its own (MESHDEMO_TURNS) that both runs map; in it a futex word says whose
 * turn it is. A run draws and flips one frame, hands the turn to the other
 * and waits for its own; its frame is timed from the moment its turn began to
 * the return of its flip.
 *
 *   MESHDEMO_TURNS=path          the round's file (made by meshbench, 0600, ours)
 *   MESHDEMO_TURN_SIDE=0|1       this run's side; side 0 has the first turn
 *   MESHDEMO_TURN_WAIT_MS=n      how long any wait lasts at most (default 5000)
 *   MESHDEMO_TURN_FIRST_WAIT_MS=n  the first wait, while the other run starts (default 60000)
 *
 * No wait is endless: when the other run has ended (it says so at SDL_Quit
 * and at exit, and meshbench says so for a run that died) or its turn did not
 * come back within the deadline, this run goes on alone, and its record says
 * from which flip and why; meshbench then pairs nothing from the round.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "recorder.h"

/* The file's layout, which meshbench writes too (meshbench/measure/lockstep.py). */
struct turn_file {
    uint32_t magic;
    uint32_t turn;     /* the side whose turn it is */
    uint32_t ended[2]; /* side k takes no more turns */
    uint32_t flips[2]; /* side k's flips so far */
};
#define TURN_MAGIC 0x4d42534cu /* "LSBM" */
/* A wait looks at the other's end this often, so that one meshbench saw die frees this run at once. */
#define WAIT_SLICE_NS 50000000L

struct turns turns;
static struct turn_file *shared;

static unsigned long setting_ms(const char *name, unsigned long fallback)
{
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end = NULL;
    const unsigned long ms = strtoul(text, &end, 10);
    return end && !*end && ms > 0 ? ms : fallback;
}

static void refuse(const char *why)
{
    turns.on = 0;
    turns.alone_from = 0;
    snprintf(turns.alone_why, sizeof turns.alone_why, "%s", why);
    fprintf(stderr, "meshdemo recorder: no lockstep: %s\n", why);
}

void turns_open(void)
{
    const char *path = getenv("MESHDEMO_TURNS");
    if (!path || !*path) return;
    turns.asked = 1;
    const char *side = getenv("MESHDEMO_TURN_SIDE");
    if (!side || (strcmp(side, "0") != 0 && strcmp(side, "1") != 0)) {
        refuse("MESHDEMO_TURN_SIDE is not 0 or 1");
        return;
    }
    turns.side = side[0] - '0';
    turns.wait_ns = (int64_t)setting_ms("MESHDEMO_TURN_WAIT_MS", 5000) * 1000000;
    turns.first_wait_ns = (int64_t)setting_ms("MESHDEMO_TURN_FIRST_WAIT_MS", 60000) * 1000000;
    /* The file is meshbench's, made for this round: never a link, never another user's. */
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        refuse("cannot open MESHDEMO_TURNS");
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        st.st_size < (off_t)sizeof(struct turn_file)) {
        close(fd);
        refuse("MESHDEMO_TURNS is not a file of this user's of the right size");
        return;
    }
    void *map = mmap(NULL, sizeof(struct turn_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        refuse("cannot map MESHDEMO_TURNS");
        return;
    }
    shared = map;
    if (__atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) != TURN_MAGIC) {
        munmap(map, sizeof(struct turn_file));
        shared = NULL;
        refuse("MESHDEMO_TURNS is not a turn file");
        return;
    }
    turns.on = 1;
}

static void wake(void)
{
    syscall(SYS_futex, &shared->turn, FUTEX_WAKE, 1, NULL, NULL, 0);
}

static void go_alone(const char *why)
{
    turns.on = 0;
    turns.alone_from = run.flips;
    snprintf(turns.alone_why, sizeof turns.alone_why, "%s", why);
}

/* Waits for this side's turn; 0 when it came, -1 when this run now goes alone. */
static int wait_for_turn(int64_t deadline_ns)
{
    const uint32_t me = (uint32_t)turns.side, other = 1u - me;
    const int64_t began = now_ns();
    for (;;) {
        const uint32_t turn = __atomic_load_n(&shared->turn, __ATOMIC_ACQUIRE);
        if (turn == me) break;
        if (__atomic_load_n(&shared->ended[other], __ATOMIC_ACQUIRE)) {
            go_alone("the other run ended");
            return -1;
        }
        const int64_t waited = now_ns() - began;
        if (waited >= deadline_ns) {
            char why[96];
            snprintf(why, sizeof why, "no turn came back within %lld ms", (long long)(deadline_ns / 1000000));
            ++turns.deadlines_hit;
            go_alone(why);
            return -1;
        }
        const int64_t left = deadline_ns - waited;
        const struct timespec slice = {0, left < WAIT_SLICE_NS ? (long)left : WAIT_SLICE_NS};
        /* The word may have changed since it was read: the kernel then returns at once (EAGAIN). */
        syscall(SYS_futex, &shared->turn, FUTEX_WAIT, turn, &slice, NULL, 0);
    }
    const int64_t waited = now_ns() - began;
    if (waited > turns.longest_wait_ns) turns.longest_wait_ns = waited;
    ++turns.taken;
    return 0;
}

int64_t turn_before_flip(void)
{
    if (!turns.on) return -1;
    if (!turns.holding) {
        if (wait_for_turn(run.flips == 0 ? turns.first_wait_ns : turns.wait_ns) != 0) return -1;
        turns.holding = 1;
        turns.began_ns = now_ns();
    }
    return turns.began_ns;
}

void turn_after_flip(void)
{
    if (!turns.on) return;
    const uint32_t me = (uint32_t)turns.side;
    __atomic_store_n(&shared->flips[me], (uint32_t)run.flips, __ATOMIC_RELEASE);
    turns.holding = 0;
    if (run.stop_after && run.flips >= run.stop_after) {
        turns_leave(); /* the last frame: the other finishes without this run */
        return;
    }
    __atomic_store_n(&shared->turn, 1u - me, __ATOMIC_RELEASE);
    wake();
    if (wait_for_turn(turns.wait_ns) == 0) {
        turns.holding = 1;
        turns.began_ns = now_ns();
    }
}

void turns_leave(void)
{
    /* A process the recorder is preloaded into that never started SDL (a wrapper, a shell) takes no turns. */
    if (!shared || turns.left || !run.sdl_started) return;
    const uint32_t me = (uint32_t)turns.side;
    turns.left = 1;
    turns.on = 0;
    __atomic_store_n(&shared->ended[me], 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&shared->turn, 1u - me, __ATOMIC_RELEASE);
    wake();
}
