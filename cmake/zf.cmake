# Helpers shared by the subsystem folders.

# zf_library(<target> [EXCLUDE <file>...] [DEPS <target>...])
# A static library from every .cpp below the calling folder.
function(zf_library target)
  cmake_parse_arguments(ZL "" "" "EXCLUDE;DEPS;SOURCES" ${ARGN})
  if(ZL_SOURCES)
    set(srcs ${ZL_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(ex ${ZL_EXCLUDE})
      list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ZL_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ZL_DEPS})
  endif()
endfunction()

# zf_tests(<subsystem> DEPS <target>...)
# One GoogleTest binary from every *_test.cpp in the calling folder, and one
# CTest entry per test_*.py end-to-end script. Every test carries the label
# <subsystem>, the end-to-end ones also "e2e" (ctest -L mlat -LE e2e).
function(zf_tests sub)
  cmake_parse_arguments(ZT "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_executable(zf_${sub}_tests ${srcs})
    target_link_libraries(zf_${sub}_tests PRIVATE ${ZT_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    # ZF_SANITIZED (0 or 1) lets a timed check allow the sanitizer build's
    # larger margin.
    target_compile_definitions(zf_${sub}_tests PRIVATE
      ZF_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZF_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZF_SANITIZED=$<BOOL:${ZF_SANITIZE}>)
    gtest_discover_tests(zf_${sub}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      # One value per property: the properties go through as a list, so a
      # value with a semicolon would be cut apart (the binary directory is
      # compiled in anyway).
      PROPERTIES LABELS ${sub} ENVIRONMENT "ZF_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  file(GLOB pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(py ${pys})
    get_filename_component(name ${py} NAME_WE)
    add_test(NAME ${sub}.${name} COMMAND ${ZF_PYTHON} ${py}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${sub}.${name} PROPERTIES
      ENVIRONMENT "ZF_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZF_BINARY_DIR=${PROJECT_BINARY_DIR};ZF_BIN=${PROJECT_BINARY_DIR}/zeltfeed;ZF_SANITIZE=$<BOOL:${ZF_SANITIZE}>;ZF_TEST_HOOKS=$<BOOL:${ZF_TEST_HOOKS}>"
      TIMEOUT 300
      LABELS "${sub};e2e")
  endforeach()
endfunction()

# zf_fuzz_target(<name> SOURCES <file>... LIBS <target>... SECONDS <n> [MAX_LEN <n>])
# A libFuzzer binary fuzz_<name> (the code under test is compiled into it
# with the fuzzer's coverage instrumentation) and the bounded CTest run
# fuzz.<name>. New inputs go to a scratch corpus in the build tree; the
# repository's seed corpus beside the sources is only read.
function(zf_fuzz_target name)
  cmake_parse_arguments(ZF "" "SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ZF_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ZF_LIBS} Threads::Threads)
  set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus-work)
  file(MAKE_DIRECTORY ${work_corpus})
  set(max_len "")
  if(ZF_MAX_LEN)
    set(max_len -max_len=${ZF_MAX_LEN})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND fuzz_${name} -max_total_time=${ZF_SECONDS} -timeout=10 -rss_limit_mb=2048 ${max_len}
                   -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
                   ${work_corpus} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 180)
endfunction()

# The receiver link sources (without the reader), for the parser fuzzers.
function(zf_receiver_link_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/receivers/*.cpp
       ${PROJECT_SOURCE_DIR}/src/receivers/sbs1tcp/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(reader|setup)[^/]*\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zf_embed(<out.cpp> NAMESPACE <ns> HEADER <include> FILES <symbol>=<path>...)
# A source, generated at build time, that defines one std::string_view per
# file with its bytes; it is rebuilt when a file changes.
function(zf_embed out)
  cmake_parse_arguments(ZE "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(deps "")
  foreach(entry ${ZE_FILES})
    string(FIND "${entry}" "=" eq)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    list(APPEND deps "${path}")
  endforeach()
  string(REPLACE ";" "|" entries "${ZE_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ZE_NAMESPACE} -DHEADER=${ZE_HEADER}
            "-DENTRIES=${entries}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${ZE_HEADER} files"
    VERBATIM)
endfunction()
