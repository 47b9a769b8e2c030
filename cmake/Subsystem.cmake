# brasklet_subsystem(NAME DEPS...): a static library brasklet_NAME from every .cpp file of src/NAME.
function(brasklet_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(brasklet_${name} STATIC ${sources})
  target_include_directories(brasklet_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(brasklet_${name} PUBLIC ${ARGN})
endfunction()

# brasklet_test(NAME [LOCK resource] SOURCES... LIBS...): one GoogleTest executable NAME_test from the .cpp
# files of the current test folder (or the given sources), registered test by test with CTest. Tests that
# share an outside resource (the Docker Engine) name it as LOCK so CTest runs them one at a time.
function(brasklet_test name)
  cmake_parse_arguments(T "" "LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_include_directories(${name}_test PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name}_test PRIVATE
    BRASKLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRASKLET_BINARY_DIR="${PROJECT_BINARY_DIR}"
    BRASKLET_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
