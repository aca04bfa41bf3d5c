# The commit the start-up banner and --version name (KESTROVA_GITCOMMIT).
#
# An explicit -DKESTROVA_GITCOMMIT=... wins. Otherwise, in a git checkout of
# this tree, `git describe` at configure time; a new commit (HEAD moving)
# makes the next build configure again, so the text follows it. A source
# tarball made by `git archive` has no .git but carries .gitcommit with the
# commit filled in (export-subst, see .gitattributes). Without either the
# text stays empty and the banner shows no commit.
if(KESTROVA_GITCOMMIT STREQUAL "")
  find_package(Git QUIET)
  # Only this tree's own .git: a tarball unpacked inside another checkout
  # must not take that checkout's commit.
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --always --tags --abbrev=12
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _kestrova_describe
      RESULT_VARIABLE _kestrova_describe_status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_kestrova_describe_status EQUAL 0)
      set(KESTROVA_GITCOMMIT "${_kestrova_describe}")
    endif()
    # Configure again when HEAD moves: HEAD itself (a checkout of another
    # branch) and the branch it names (a commit on it), wherever git keeps
    # them (a worktree's .git is a file naming its directory).
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" rev-parse --symbolic-full-name HEAD
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE _kestrova_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(_kestrova_watch IN ITEMS HEAD ${_kestrova_ref} packed-refs)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute
                --git-path ${_kestrova_watch}
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE _kestrova_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(_kestrova_path AND EXISTS "${_kestrova_path}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
                     CMAKE_CONFIGURE_DEPENDS "${_kestrova_path}")
      endif()
    endforeach()
  endif()
  if(KESTROVA_GITCOMMIT STREQUAL "" AND EXISTS "${PROJECT_SOURCE_DIR}/.gitcommit")
    file(STRINGS "${PROJECT_SOURCE_DIR}/.gitcommit" _kestrova_archived LIMIT_COUNT 1)
    # Unfilled in a plain checkout copy: "$Format:...$".
    if(_kestrova_archived MATCHES "^[0-9a-f]+$")
      set(KESTROVA_GITCOMMIT "${_kestrova_archived}")
    endif()
  endif()
endif()
if(KESTROVA_GITCOMMIT STREQUAL "")
  message(STATUS "kestrova: no commit known; the banner shows none")
else()
  message(STATUS "kestrova: commit ${KESTROVA_GITCOMMIT}")
endif()
