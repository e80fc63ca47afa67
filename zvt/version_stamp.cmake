# Regenerates the version stamp on every build; the file changes only when the stamp does.
set(rev "")
set(modified "")
set(time "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE rev
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(rev "")
  endif()
  if(rev)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(dirty)
      set(modified "true")
    else()
      set(modified "false")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} show -s --format=%cI HEAD OUTPUT_VARIABLE time
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(content "#include \"zvt/version_stamp.hpp\"
namespace zvt::cli {
const char* const kBuildLabel = \"${LABEL}\";
const char* const kBuildRevision = \"${rev}\";
const char* const kBuildModified = \"${modified}\";
const char* const kBuildTime = \"${time}\";
}  // namespace zvt::cli
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
