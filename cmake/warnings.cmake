# Project-wide warning flags; third-party headers come in as system includes
# through imported targets, so they stay quiet.
set(PROJECT_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
    -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND PROJECT_WARNINGS -Wduplicated-cond -Wlogical-op -Wuseless-cast)
endif()
if(WERROR)
  list(APPEND PROJECT_WARNINGS -Werror)
endif()

# Applies the project's warnings to one of its own targets.
function(project_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_WARNINGS}>)
endfunction()

# Test programs are built for compile speed. What they test lives in the
# project's libraries, which keep the build type's flags; the tests' own code
# (cases, rigs, doubles, peer programs) gains nothing from -O2 and full debug
# info, yet with them took two thirds of a release build's compile time.
# -Og keeps _FORTIFY_SOURCE working and the code debuggable; -g1 keeps line
# numbers for backtraces. Debug builds (the sanitizer build) are left as
# they are. Called at the top of each test folder; applies to that folder
# and the folders below it.
macro(test_program_flags)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    add_compile_options(-Og -g1)
  endif()
endmacro()
