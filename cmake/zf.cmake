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
# CTest entry per test_*.py end-to-end script.
function(zf_tests sub)
  cmake_parse_arguments(ZT "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_executable(zf_${sub}_tests ${srcs})
    target_link_libraries(zf_${sub}_tests PRIVATE ${ZT_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(zf_${sub}_tests PRIVATE
      ZF_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZF_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(zf_${sub}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ZF_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZF_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  file(GLOB pys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(py ${pys})
    get_filename_component(name ${py} NAME_WE)
    add_test(NAME ${sub}.${name} COMMAND ${ZF_PYTHON} ${py}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${sub}.${name} PROPERTIES
      ENVIRONMENT "ZF_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZF_BINARY_DIR=${PROJECT_BINARY_DIR};ZF_BIN=${PROJECT_BINARY_DIR}/zeltfeed;ZF_SANITIZE=$<BOOL:${ZF_SANITIZE}>"
      TIMEOUT 300)
  endforeach()
endfunction()
