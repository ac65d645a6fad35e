# quillet_fuzz_target(NAME CORPUS DIR SOURCES ... [LIBS ...]): a libFuzzer
# executable built from the listed quillet sources alone (instrumented with
# it, so coverage reaches into them), registered under fuzz-targets/ in the
# build tree with its seed corpus, where `./dev fuzz` finds it. Compiling the
# few sources a parser needs keeps GTK and the rest of quillet out.
function(quillet_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;INCLUDES;LIBS" ${ARGN})
  set(src ${PROJECT_SOURCE_DIR}/quillet/src)
  list(TRANSFORM ARG_SOURCES PREPEND ${src}/ OUTPUT_VARIABLE sources)
  list(TRANSFORM ARG_INCLUDES PREPEND ${src}/ OUTPUT_VARIABLE includes)
  add_executable(${name} ${name}.cpp ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${includes})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  project_warnings(${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
       CONTENT "$<TARGET_FILE:${name}>\n${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}\n")
endfunction()
