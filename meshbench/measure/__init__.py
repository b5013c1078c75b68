"""Measuring: starting the program under any prefix (nothing, perf, valgrind),
its X servers, its CPUs, a timed session's rounds, profiles and counts."""
