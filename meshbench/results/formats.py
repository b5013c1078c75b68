"""The format names of every file meshbench writes; a file of another format,
or of none, is refused by name."""
RESULTS = "meshbench-results 2"  # a timed session's meta.json, and the layout of its folder
RUN = "meshbench-run 1"  # runs/*.json
SUMMARY = "meshbench-summary 1"  # summary.json
COUNT = "meshbench-count 1"  # count.json, and a count folder's meta.json
PROFILE = "meshbench-profile 1"  # profile.json
BISECT = "meshbench-bisect 1"  # bisect.json
FRAME_RECORD = "meshdemo-frame-record"  # the frame recorder's file, by prefix (its version follows)

# What each format has held, oldest first: fields a version gained later are
# absent in older files of that version, and readers take them as optional.
HISTORY = {
    RESULTS: ("1: meta.json without a format field",
              "2: the format named; later: a configuration's xserver and program_name, the options' "
              "fail_if_slower and confirm, x_servers, interrupted, the options' rounds, gate_schedule, library_builds, "
              "provenance's source_commits and a library build's commit, the machine's kernel_version, the options' "
              "baseline"),
    RUN: ("1: later: xserver, binary_sha256, the record's flip_call_ns and surfaces, started",),
    SUMMARY: ("1: later: the gate, switch_ratios, parts and part_ratios, the frame times' mean lows; the gate's "
              "looks_from, round_seconds, interval, reach and its pairs' method and log_sd; the modes' pacing and "
              "pacing_pairs; the gate's baseline",),
    COUNT: ("1: later: setup, modes (with --modes), gate, the modes' syscalls and syscall_ms, library_builds, "
            "provenance's source_commits and a library build's commit, a result's worker, the machine's "
            "kernel_version, arguments (the settings a count resumes with), the gate's baseline",),
    PROFILE: ("1",),
    BISECT: ("1: the settings a bisection was started with, which it resumes only with (bisect.json without a "
             "format held none)",),
}
