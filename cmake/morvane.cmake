# Helpers shared by the folders' CMakeLists.

# The sources of a folder that are neither tests nor benchmarks. The glob does
# not descend: bench/ and the testing/ helpers stay out of the folder's target.
function(morvane_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/testing/[^/]*$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The helpers of a testing/ folder as one library, which only tests and
# benchmarks may link (see morvane_check_test_only_links).
function(morvane_testing_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  set_target_properties(${name} PROPERTIES MORVANE_TEST_ONLY TRUE)
endfunction()

# One test program per folder from its *_test.cpp files, registered with CTest.
# GUI: its tests open windows. CTest then lists and runs them through a script
# made beside the program, "<name>_on_display", which runs the program on the
# current display or on a private Xvfb (scripts/with-display.sh), with Mesa's
# software GL. LeakSanitizer's exit-time scan stops every thread of the process,
# and with the X and GL threads of a window it now and then crashes its own
# tracer ("Tracer caught signal 11"): these tests keep AddressSanitizer and
# UBSan but no leak scan.
function(morvane_tests name)
  cmake_parse_arguments(T "GUI" "" "LIBS" ${ARGN})
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvane_testing GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES MORVANE_TEST_ONLY TRUE)
  target_compile_definitions(${name} PRIVATE
    MORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(listed ${name})
  set(mode POST_BUILD)
  if(T_GUI)
    set(launcher ${CMAKE_CURRENT_BINARY_DIR}/${name}_on_display)
    set(NAME ${name})
    set(PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(WITH_DISPLAY ${CMAKE_SOURCE_DIR}/scripts/with-display.sh)
    set(SANITIZER_ENV "")
    if(MORVANE_SANITIZE)
      set(SANITIZER_ENV "export ASAN_OPTIONS=detect_leaks=0")
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    configure_file(${CMAKE_SOURCE_DIR}/cmake/on_display.sh.in ${launcher} @ONLY)
    add_executable(${name}_on_display IMPORTED)
    set_target_properties(${name}_on_display PROPERTIES IMPORTED_LOCATION ${launcher})
    # CTest lists the tests again when the script is newer than its list.
    add_custom_command(TARGET ${name} POST_BUILD COMMAND ${CMAKE_COMMAND} -E touch ${launcher})
    set(listed ${name}_on_display)
    set(mode PRE_TEST)
  endif()
  gtest_discover_tests(${listed}
    DISCOVERY_MODE ${mode}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
endfunction()

# One benchmark program per file of the folder's bench/.
function(morvane_benchmarks)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(NOT MORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${benches})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${B_LIBS} morvane_testing benchmark::benchmark Threads::Threads)
    set_target_properties(${name} PROPERTIES MORVANE_TEST_ONLY TRUE RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()

# Stops the configuration when a library or program links a testing library.
function(morvane_check_test_only_links)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${here})
  endwhile()
  foreach(t ${targets})
    get_target_property(test_only ${t} MORVANE_TEST_ONLY)
    get_target_property(type ${t} TYPE)
    if(test_only OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    foreach(l ${libs})
      if(TARGET ${l})
        get_target_property(l_test_only ${l} MORVANE_TEST_ONLY)
        if(l_test_only)
          message(FATAL_ERROR "${t} links ${l}, which only tests and benchmarks may link")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# One libFuzzer program per fuzz/*_fuzz.cpp of the folder, in <build>/fuzz/,
# in the fuzz build only.
function(morvane_fuzzers)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT MORVANE_FUZZ)
    return()
  endif()
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${targets})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
