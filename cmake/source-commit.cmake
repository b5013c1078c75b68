# Run at every build: writes OUT, a source file holding the commit the program is
# built from (and whether the checkout had changes, and the commit's time), so
# that a result names its program's commit even when the binary has left its
# checkout. OUT is rewritten only when that changes, so an unchanged build is
# not relinked. Outside a git checkout: MESHDEMO_SOURCE_COMMIT, given to CMake
# as COMMIT[+changes]@TIME (what scripts/package.sh passes), or "unknown@0".
set(body "${GIVEN_COMMIT}")
if(NOT body)
  set(changes "")
  set(time "0")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    set(commit "unknown")
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(dirty)
      set(changes "+changes")
    endif()
    execute_process(COMMAND git -C "${SOURCE_DIR}" show -s --format=%ct HEAD
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(body "${commit}${changes}@${time}")
endif()
set(text "// Written at build time by cmake/source-commit.cmake.\n\
// The marker is read back from the binary by meshbench (results name the\n\
// program's commit by it); nothing in the program uses it.\n\
extern const char meshdemo_source_commit[];\n\
[[gnu::used]] const char meshdemo_source_commit[] = \"meshdemo-source-commit:${body};\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
