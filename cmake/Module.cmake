# qvl_module(NAME [DEPS lib...]): one static library per folder of src/, from
# its *.cpp files and those of its platform subfolder.
function(qvl_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp")
  add_library(qvl_${name} STATIC ${sources})
  target_include_directories(qvl_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(qvl_${name} PUBLIC ${M_DEPS})
endfunction()

# qvl_test(NAME SOURCES file... [DEPS lib...] [LOCKED filter LOCKS lock...]):
# one GoogleTest executable. Its tests are listed at build time; a sanitizer
# build on a busy machine can take far longer than usual to start the
# executable for that. The tests that the GoogleTest filter LOCKED selects
# hold the CTest resource locks LOCKS (a fixed port that other tests also
# take), so they never meet those tests; the rest run side by side as usual.
function(qvl_test name)
  cmake_parse_arguments(T "" "LOCKED" "SOURCES;DEPS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The tests' own code is glue around the libraries under test, which keep
  # the build's flags; compiled at -O1 with line tables, the tests build in
  # about half the time and a failure still names its line. Sanitizer and
  # fuzzing builds choose one set of flags for everything themselves.
  if(NOT QVL_SANITIZE AND NOT QVL_FUZZ)
    target_compile_options(${name} PRIVATE -O1 -g1)
  endif()
  set(environment ENVIRONMENT "QVL_TEST_BIN_DIR=${PROJECT_BINARY_DIR}")
  if(T_LOCKED)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${T_LOCKED}" PROPERTIES ${environment})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_LOCKED}"
                         PROPERTIES ${environment} RESOURCE_LOCK "${T_LOCKS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${environment})
  endif()
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt.
function(qvl_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/${dir}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
