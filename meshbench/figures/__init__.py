"""Figures: pure functions from runs, records and counts to the numbers the
reports give, and the typed records they are made of. Nothing here starts a
process or touches a file."""
