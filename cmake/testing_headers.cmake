# Fails when a source of the library, a tool or a program includes a header of a
# testing/ folder. Run as
#   cmake -DSOURCE_DIR=<tree> -DFOLDERS="morvane;tools;..." -P testing_headers.cmake
# Tests (*_test.cpp), benchmarks (bench/) and the testing/ folders may include them.
set(found 0)
foreach(folder ${FOLDERS})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    if(rel MATCHES "_test\\.cpp$" OR rel MATCHES "(^|/)(bench|testing)/")
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*testing/")
    foreach(l ${lines})
      string(STRIP "${l}" l)
      message("${rel}: includes a test helper: ${l}")
      math(EXPR found "${found} + 1")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Test helpers included outside the tests and benchmarks (above)")
endif()
