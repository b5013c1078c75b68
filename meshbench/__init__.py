"""meshbench: repeated, interleaved runs of the mesh demo with figures that carry their uncertainty.

Modules by concern: configs (what to run), running (one run of the program),
recording (reading the program's lines and the frame recorder's file),
intervals (confidence intervals, the stop rule, ratios, verdicts), reporting
(tables, files, plots), session (the rounds of a benchmark and its result
folder), compare (two result folders), profiling (perf), cli (the command
line).
"""

__version__ = "1.0.0"
