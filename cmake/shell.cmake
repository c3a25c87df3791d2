# The window program "tarnel": src/shell/ (GTK3 + WebKitGTK 4.1) on the core
# and the embedded page. Written at the build root (build/tarnel).
file(GLOB TARNEL_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM TARNEL_SHELL_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/page_files.cpp  # part of tarnel_page
  ${CMAKE_SOURCE_DIR}/src/shell/main.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/test_hooks.cpp)
add_library(tarnel_shell OBJECT ${TARNEL_SHELL_SOURCES})
target_link_libraries(tarnel_shell PUBLIC tarnel_core tarnel_page PkgConfig::GTK)

add_executable(tarnel ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(tarnel PRIVATE tarnel_shell)
set_target_properties(tarnel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS tarnel RUNTIME DESTINATION bin)

# The same program with the test hooks (src/shell/test_hooks.hpp) compiled in,
# for the window tests and the start-up benchmark; never installed.
add_executable(tarnel_test_window ${CMAKE_SOURCE_DIR}/src/shell/main.cpp ${CMAKE_SOURCE_DIR}/src/shell/test_hooks.cpp)
target_compile_definitions(tarnel_test_window PRIVATE TARNEL_WITH_TEST_HOOKS)
target_link_libraries(tarnel_test_window PRIVATE tarnel_shell)
set_target_properties(tarnel_test_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/window)
