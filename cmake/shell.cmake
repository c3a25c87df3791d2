# The window program "tarnel": src/shell/ (GTK3 + WebKitGTK 4.1) on the core
# and the embedded page. Written at the build root (build/tarnel).
file(GLOB TARNEL_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM TARNEL_SHELL_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/page_files.cpp  # part of tarnel_page
  ${CMAKE_SOURCE_DIR}/src/shell/main.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/test_hooks.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/web_extension.cpp)
add_library(tarnel_shell OBJECT ${TARNEL_SHELL_SOURCES})
target_link_libraries(tarnel_shell PUBLIC tarnel_core tarnel_page PkgConfig::GTK)

# The web process's side of the window (src/shell/web_extension.cpp), which
# WebKit loads from build/web-extension/ (installed: lib/tarnel/, beside bin/).
pkg_check_modules(WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(tarnel_web_extension MODULE ${CMAKE_SOURCE_DIR}/src/shell/web_extension.cpp)
target_link_libraries(tarnel_web_extension PRIVATE PkgConfig::WEB_EXTENSION)
target_include_directories(tarnel_web_extension PRIVATE ${CMAKE_SOURCE_DIR}/src)
set_target_properties(tarnel_web_extension PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extension)
install(TARGETS tarnel_web_extension LIBRARY DESTINATION lib/tarnel)

add_executable(tarnel ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
add_dependencies(tarnel tarnel_web_extension)
target_link_libraries(tarnel PRIVATE tarnel_shell)
set_target_properties(tarnel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS tarnel RUNTIME DESTINATION bin)

# The same program with the test hooks (src/shell/test_hooks.hpp) compiled in,
# for the window tests and the start-up benchmark; never installed.
add_executable(tarnel_test_window ${CMAKE_SOURCE_DIR}/src/shell/main.cpp ${CMAKE_SOURCE_DIR}/src/shell/test_hooks.cpp)
target_compile_definitions(tarnel_test_window PRIVATE TARNEL_WITH_TEST_HOOKS
  TARNEL_TEST_WEB_EXTENSION_DIR="${CMAKE_BINARY_DIR}/web-extension")
add_dependencies(tarnel_test_window tarnel_web_extension)
target_link_libraries(tarnel_test_window PRIVATE tarnel_shell)
set_target_properties(tarnel_test_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/window)
