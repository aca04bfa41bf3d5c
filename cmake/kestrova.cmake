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
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL}
                       DISCOVERY_TIMEOUT 60
                       ENVIRONMENT "KESTROVA_BUILD_DIR=${PROJECT_BINARY_DIR};KESTROVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
