# The page: bundled from index.html, print.html and assets/ by
# scripts/build-page.mjs into <build>/page/, then embedded with
# glib-compile-resources in the static library tarnel_page (used by the window
# program and the test host, not part of tarnel_core).
find_program(TARNEL_NODE node REQUIRED)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

file(GLOB_RECURSE TARNEL_PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/assets/*
  ${CMAKE_SOURCE_DIR}/src/shell/js/*.js)
set(TARNEL_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(TARNEL_PAGE_XML ${CMAKE_BINARY_DIR}/page.gresource.xml)
set(TARNEL_PAGE_C ${CMAKE_BINARY_DIR}/page_resources.c)

add_custom_command(
  OUTPUT ${TARNEL_PAGE_C}
  COMMAND ${TARNEL_NODE} ${CMAKE_SOURCE_DIR}/scripts/build-page.mjs
          --out ${TARNEL_PAGE_DIR} --gresource ${TARNEL_PAGE_XML}
  COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${TARNEL_PAGE_DIR}
          --sourcedir=${CMAKE_SOURCE_DIR}/src/shell/js
          --target=${TARNEL_PAGE_C} --generate-source --c-name tarnel_page ${TARNEL_PAGE_XML}
  DEPENDS ${TARNEL_PAGE_SOURCES}
          ${CMAKE_SOURCE_DIR}/index.html ${CMAKE_SOURCE_DIR}/print.html
          ${CMAKE_SOURCE_DIR}/scripts/build-page.mjs ${CMAKE_SOURCE_DIR}/scripts/page-mends.mjs
          ${CMAKE_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building and embedding the page"
  VERBATIM)

add_library(tarnel_page STATIC ${TARNEL_PAGE_C} ${CMAKE_SOURCE_DIR}/src/shell/page_files.cpp)
target_include_directories(tarnel_page PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tarnel_page PUBLIC PkgConfig::GLIB)

# Node tests of one label: every tests/<label>/*.test.mjs runs under node's
# test runner as the ctest test "<label>.<name>", with the test host and the
# helper module tests/host/harness.mjs at hand.
# Each counts as one processor for ctest: the browser, the host and node
# mostly wait on one another and on the servers a test starts, so on two
# processors scripts/test.sh runs three at once. A file whose assertions need
# a quiet machine (a budget of main-thread time) gets three processors after
# the call, with set_tests_properties(... PROCESSORS 3): on a machine of up to
# three processors nothing else runs beside it.
function(tarnel_add_node_tests label)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  foreach(f ${files})
    get_filename_component(name ${f} NAME)
    string(REPLACE ".test.mjs" "" name ${name})
    add_test(NAME ${label}.${name}
      COMMAND ${TARNEL_NODE} --test --test-reporter=spec ${f}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${label}.${name} PROPERTIES
      LABELS ${label}
      TIMEOUT 300
      ENVIRONMENT "TARNEL_TEST_HOST=$<TARGET_FILE:tarnel_test_host>;TARNEL_BUILD_DIR=${CMAKE_BINARY_DIR};TARNEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# The generated resource holds the whole page as one long string literal.
set_source_files_properties(${TARNEL_PAGE_C} PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
