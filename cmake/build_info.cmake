# Writes the source of the build's version and commit (run at every build
# by the build_info target; the file is rewritten only when its text
# changes, so an unchanged commit recompiles nothing).
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DCOMMIT=...] -P build_info.cmake
# The commit is COMMIT when given (a build from a tarball or a package
# source that knows it), else git's short hash of HEAD with "-dirty" when
# tracked files differ from it, else "unknown": a tree without git
# metadata still builds.
if(NOT COMMIT)
  set(COMMIT unknown)
  find_program(GIT git)
  if(GIT)
    # Only the tree's own repository: a tarball unpacked inside another
    # checkout is not that checkout's commit.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE failed ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT failed)
      file(REAL_PATH "${SOURCE_DIR}" source_real)
      file(REAL_PATH "${top}" top_real)
      if(NOT source_real STREQUAL top_real)
        set(failed 1)
      endif()
    endif()
    if(NOT failed)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                      OUTPUT_VARIABLE head RESULT_VARIABLE failed ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    if(NOT failed AND head)
      set(COMMIT ${head})
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} diff --quiet HEAD --
                      RESULT_VARIABLE dirty ERROR_QUIET)
      if(dirty)
        set(COMMIT ${COMMIT}-dirty)
      endif()
    endif()
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "" COMMIT "${COMMIT}")
set(text "// Made by cmake/build_info.cmake at build time; not in the source tree.
#include \"platform/tavro/build_info.h\"

const char *TavroVersion() { return \"${VERSION}\"; }
const char *TavroCommit() { return \"${COMMIT}\"; }
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
