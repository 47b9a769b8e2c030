# brasklet_subsystem(NAME DEPS...): a static library brasklet_NAME from every .cpp file of src/NAME.
function(brasklet_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(brasklet_${name} STATIC ${sources})
  target_include_directories(brasklet_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(brasklet_${name} PUBLIC ${ARGN})
endfunction()

# The CTest fixture "docker_engine": one test that starts the local Docker Engine when none answers and builds
# the test images and the local registry (scripts/test-images.sh). Tests with LOCK docker require it, so a
# plain `ctest` brings the Engine up first; the test exists once per build tree.
function(brasklet_docker_fixture)
  get_property(done GLOBAL PROPERTY BRASKLET_DOCKER_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY BRASKLET_DOCKER_FIXTURE ON)
  add_test(NAME docker_engine_setup COMMAND "${PROJECT_SOURCE_DIR}/scripts/test-images.sh" build)
  set_tests_properties(docker_engine_setup PROPERTIES FIXTURES_SETUP docker_engine RESOURCE_LOCK docker LABELS docker TIMEOUT 300)
endfunction()

# brasklet_test(NAME [LOCK resource] SOURCES... LIBS... [PROPERTIES name value...]): one GoogleTest
# executable NAME_test from the .cpp files of the current test folder (or the given sources), registered test
# by test with CTest. Tests that share an outside resource (the Docker Engine) name it as LOCK so CTest runs
# them one at a time; LOCK docker also requires the fixture "docker_engine" above. PROPERTIES are added to
# every discovered test.
function(brasklet_test name)
  cmake_parse_arguments(T "" "LOCK;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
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
    BRASKLET_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  if(T_LOCK STREQUAL "docker")
    brasklet_docker_fixture()
    list(APPEND props FIXTURES_REQUIRED docker_engine LABELS docker)
  endif()
  if(T_PROPERTIES)
    list(APPEND props ${T_PROPERTIES})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
