"""The commands, one module each: orchestration only. Each takes the parsed
options, measures or reads through the layers below, and returns its exit
status."""
