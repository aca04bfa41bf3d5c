# Helpers shared by every subsystem's CMakeLists.txt.

set(KESTROVA_WARNINGS -Wall -Wextra -Wpedantic)
if(KESTROVA_WERROR)
  list(APPEND KESTROVA_WARNINGS -Werror)
endif()

# kestrova_library(<name> SOURCES ... DEPS ...): static library kestrova_<name>,
# include root at src/ so headers are included as "common/result.h".
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestrova_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kestrova_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kestrova_${name} PRIVATE ${KESTROVA_WARNINGS})
  target_link_libraries(kestrova_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestrova_test(<name> SOURCES ... DEPS ... [LABEL unit]): one GoogleTest binary.
function(kestrova_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KESTROVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the source tree (test data) and the build tree (binaries)
  # through these definitions; the environment variables of the same names
  # override them when a test binary runs from elsewhere.
  target_compile_definitions(${name} PRIVATE
    KESTROVA_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
    KESTROVA_BUILD_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${ARG_LABEL})
endfunction()
