"""Result folders: every file meshbench writes and reads, its format name and
its fields in one place, written atomically and read back strictly."""
