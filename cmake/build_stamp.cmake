# Build identity of the checkout, read once at configure time:
#   ambry_build_stamp(<branch var> <commit var> <time var>)
# branch and commit are empty without a .git or when git fails; the time is
# the configure time in RFC 3339 UTC. Never fails the configuration.
function(ambry_build_stamp out_branch out_commit out_time)
  set(branch "")
  set(commit "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --verify HEAD
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
      set(commit "${out}")
    endif()
    # Empty on a detached HEAD.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" symbolic-ref --quiet --short HEAD
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(branch "${out}")
    endif()
  endif()
  string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(${out_branch} "${branch}" PARENT_SCOPE)
  set(${out_commit} "${commit}" PARENT_SCOPE)
  set(${out_time} "${time}" PARENT_SCOPE)
endfunction()

# The text as the body of a C string literal.
function(ambry_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
