"""meshbench: repeated, interleaved runs of the mesh demo with figures that carry their uncertainty.

The package by layers, every import pointing down:
  cli          the command line: options from the one table, usage errors, exit statuses
  commands/    one module per command, orchestration only
  options      the one table of every command's options and defaults, and how values are read
  measure/     starting the program under any prefix, X servers, CPUs, sessions, perf, valgrind
  report/      each report built once as a document, rendered as text, Markdown and HTML; the plots
  results/     every result file: its format, written atomically, read back strictly
  figures/     pure: records, intervals, summaries, pairing, screens, counts, profiles, comparisons
  errors, layout   what can fail and its exit status; where the program and its companions are
"""

__version__ = "1.0.0"
