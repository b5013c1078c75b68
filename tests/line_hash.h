/*
 * The hash of a run's line calls: FNV-1a over the arguments of every
 * aalineRGBA call in order. The probe computes it inside the real program and
 * the unit tests over the mesh alone, so that the two can be compared.
 */
#ifndef MESHDEMO_LINE_HASH_H
#define MESHDEMO_LINE_HASH_H

#include <stdint.h>

#define LINE_HASH_START 1469598103934665603ull

static inline uint64_t line_hash_mix(uint64_t hash, uint64_t v)
{
    for (int b = 0; b < 8; ++b) {
        hash ^= (v >> (8 * b)) & 0xff;
        hash *= 1099511628211ull;
    }
    return hash;
}

static inline uint64_t line_hash_add(uint64_t hash, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t r,
                                     uint8_t g, uint8_t b, uint8_t a)
{
    hash = line_hash_mix(hash, (uint64_t)(uint16_t)x1 | (uint64_t)(uint16_t)y1 << 16 |
                                   (uint64_t)(uint16_t)x2 << 32 | (uint64_t)(uint16_t)y2 << 48);
    return line_hash_mix(hash, (uint64_t)r | (uint64_t)g << 8 | (uint64_t)b << 16 | (uint64_t)a << 24);
}

/* Line hashes of an undisturbed run of the program, pinned: a hash that
 * ignored what it is given, or a mesh that drew other lines, fails them. */
#define LINE_HASH_OF_40_FRAMES 0x4f09e166d8efeb75ull
#define LINE_HASH_OF_A_FULL_RUN 0xaf8376cea0cd2420ull

#endif
