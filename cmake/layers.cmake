# vorn_layer(<name> SOURCES ... DEPS ...): one static library per layer, named vorn_<name>,
# whose headers are included as "<layer>/<file>.hpp" from src/.
function(vorn_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name} STATIC ${L_SOURCES})
  target_include_directories(vorn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vorn_${name} PUBLIC ${L_DEPS})
  # Every room stands on the basics.
  if(NOT name STREQUAL "base")
    target_link_libraries(vorn_${name} PUBLIC vorn_base)
  endif()
endfunction()

# vorn_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest per case.
function(vorn_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
