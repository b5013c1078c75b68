"""meshbench: repeated, interleaved runs of the mesh demo with figures that carry their uncertainty.

Modules by concern: configs (what to run), running (one run of the program),
recording (reading the program's lines and the frame recorder's file),
statistics (intervals, the stop rule, ratios), reporting (tables, files,
plots), session (the rounds of a benchmark and its result folder), compare
(two result folders), cli (the command line).
"""
