# The window program "tarnel": src/shell/ (GTK3 + WebKitGTK 4.1) on the core
# and the embedded page. Written at the build root (build/tarnel).
file(GLOB TARNEL_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM TARNEL_SHELL_SOURCES ${CMAKE_SOURCE_DIR}/src/shell/page_files.cpp)
add_executable(tarnel ${TARNEL_SHELL_SOURCES})
target_link_libraries(tarnel PRIVATE tarnel_core tarnel_page PkgConfig::GTK)
set_target_properties(tarnel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS tarnel RUNTIME DESTINATION bin)
