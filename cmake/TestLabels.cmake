# Labels of a test program, declared in its own source by a line
#
#   // Test labels: stress threads
#
# "stress": many processes and threads at once (ctest -L stress). "threads":
# its tests run several threads, which the ThreadSanitizer run picks
# (ctest -L threads). They are set once gtest_discover_tests has listed the
# program's tests, from the list discovery leaves.
function(clog_test_labels target src)
  file(STRINGS ${src} decl REGEX "^// Test labels: " LIMIT_COUNT 1)
  if(NOT decl)
    return()
  endif()
  string(REGEX REPLACE "^// Test labels: *" "" labels "${decl}")
  string(REGEX REPLACE " +" ";" labels "${labels}")
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${label_file}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
