"""The format names of every file meshbench writes; a file of another format,
or of none, is refused by name."""
RESULTS = "meshbench-results 2"  # a timed session's meta.json, and the layout of its folder
RUN = "meshbench-run 1"  # runs/*.json
SUMMARY = "meshbench-summary 1"  # summary.json
COUNT = "meshbench-count 1"  # count.json, and a count folder's meta.json
PROFILE = "meshbench-profile 1"  # profile.json
FRAME_RECORD = "meshdemo-frame-record"  # the frame recorder's file, by prefix (its version follows)
