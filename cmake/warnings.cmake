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
