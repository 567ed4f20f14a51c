# The desktop shell on GTK 3 + WebKitGTK 4.1: the calvisk_gtk library, the packed asset bundles (dist/ and
# icons/), the real-window test and the WebKit benchmarks. Included from src/CMakeLists.txt after the
# core, net and platform libraries.
pkg_check_modules(CALVISK_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(CALVISK_ZSTD REQUIRED IMPORTED_TARGET libzstd)

# Build-time packer: a folder -> a generated C++ table of zstd-compressed files.
add_executable(calvisk_pack_assets ${PROJECT_SOURCE_DIR}/scripts/pack_assets.cpp)
target_include_directories(calvisk_pack_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(calvisk_pack_assets PRIVATE PkgConfig::CALVISK_ZSTD)

# Sets <out_var> to a generated source defining `std::span<const PackedFile> calvisk::gtk::<function>()`
# with every file under <dir>.
function(calvisk_pack_folder out_var function dir)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${dir}/*)
  set(_out ${CMAKE_BINARY_DIR}/generated/assets/${function}.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND calvisk_pack_assets ${_out} ${function} ${dir}
    DEPENDS calvisk_pack_assets ${_files}
    COMMENT "Packing ${dir}"
    VERBATIM)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# The bridge script, compiled in as a string.
set(_bridge_js ${PROJECT_SOURCE_DIR}/src/platform/linux/gtk_bridge.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bridge_js})
file(READ ${_bridge_js} CALVISK_BRIDGE_JS)
set(_bridge_cpp ${CMAKE_BINARY_DIR}/generated/gtk_bridge_js.cpp)
file(CONFIGURE OUTPUT ${_bridge_cpp} CONTENT [[// Generated from src/platform/linux/gtk_bridge.js; do not edit.
namespace calvisk::gtk {
extern const char bridge_js[];
const char bridge_js[] = R"calvisk_bridge(@CALVISK_BRIDGE_JS@)calvisk_bridge";
}  // namespace calvisk::gtk
]] @ONLY)

file(GLOB _gtk_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/linux/gtk_*.cpp)
add_library(calvisk_gtk STATIC ${_gtk_srcs} ${_bridge_cpp})
target_include_directories(calvisk_gtk PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(calvisk_gtk PUBLIC calvisk_platform PkgConfig::CALVISK_WEBKIT PkgConfig::CALVISK_ZSTD
                                         nlohmann_json::nlohmann_json Threads::Threads)

# The application's pages and icon: app_bundle() and app_icons().
calvisk_pack_folder(_app_pages app_bundle ${PROJECT_SOURCE_DIR}/dist)
calvisk_pack_folder(_app_icons app_icons ${PROJECT_SOURCE_DIR}/icons)
add_library(calvisk_app_assets STATIC ${_app_pages} ${_app_icons})
target_include_directories(calvisk_app_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)

if(CALVISK_TESTS)
  # The real window under Xvfb, with a bundle of its own; the screenshot lands in <build>/e2e-artifacts/.
  # Unlike the other test programs it keeps the libraries' optimisation: it converts and prints answers
  # nested 100,000 deep, which only optimised frames fit into the main thread's stack.
  calvisk_pack_folder(_e2e_pages e2e_bundle ${PROJECT_SOURCE_DIR}/tests/e2e/dist)
  add_executable(gtk_window_e2e ${PROJECT_SOURCE_DIR}/tests/e2e/gtk_window_e2e.cpp ${_e2e_pages})
  target_link_libraries(gtk_window_e2e PRIVATE calvisk_gtk)
  add_test(NAME gtk_window_e2e
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_under_xvfb.sh $<TARGET_FILE:gtk_window_e2e>
                   ${CMAKE_BINARY_DIR}/e2e-artifacts call)
  # The same with large answers parked for the page to fetch.
  add_test(NAME gtk_window_e2e_fetched_answers
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_under_xvfb.sh $<TARGET_FILE:gtk_window_e2e>
                   ${CMAKE_BINARY_DIR}/e2e-artifacts/fetched fetch)
  # xvfb-run picks its display number racily, so the window tests take turns.
  set_tests_properties(gtk_window_e2e gtk_window_e2e_fetched_answers PROPERTIES LABELS e2e TIMEOUT 120
                       RESOURCE_LOCK xvfb)
endif()

if(CALVISK_BENCH AND EXISTS ${PROJECT_SOURCE_DIR}/bench/webkit/shell_bench.cpp)
  # Our shell against bare WebKitGTK programs; bench/webkit/run.sh runs them under Xvfb.
  calvisk_pack_folder(_bench_pages bench_bundle ${PROJECT_SOURCE_DIR}/bench/webkit/dist)
  add_executable(webkit_shell_bench ${PROJECT_SOURCE_DIR}/bench/webkit/shell_bench.cpp ${_bench_pages})
  target_link_libraries(webkit_shell_bench PRIVATE ${CALVISK_LIBRARIES} calvisk_gtk)
  add_executable(webkit_bare_bench ${PROJECT_SOURCE_DIR}/bench/webkit/bare_bench.cpp)
  target_link_libraries(webkit_bare_bench PRIVATE PkgConfig::CALVISK_WEBKIT nlohmann_json::nlohmann_json)
endif()

# --- The client program. The shipped `calvisk` (src/main.cpp) runs on this shell with the application's
# pages and icon. A separate test build of the same main.cpp serves tests/e2e/client_dist instead and
# also answers the test's own commands; only it is ever pointed at test pages. The driver starts it
# under Xvfb against the loopback account service.
add_executable(calvisk ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(calvisk PRIVATE ${CALVISK_LIBRARIES} calvisk_gtk calvisk_app_assets)
if(CALVISK_TESTS)
  calvisk_pack_folder(_client_e2e_pages client_e2e_bundle ${PROJECT_SOURCE_DIR}/tests/e2e/client_dist)
  add_executable(calvisk_client_e2e ${PROJECT_SOURCE_DIR}/src/main.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/e2e/client_e2e_shell.cpp ${_client_e2e_pages})
  target_compile_definitions(calvisk_client_e2e PRIVATE CALVISK_CLIENT_E2E)
  target_include_directories(calvisk_client_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(calvisk_client_e2e PRIVATE ${CALVISK_LIBRARIES} calvisk_gtk calvisk_app_assets
                                                   calvisk_platform_fake)
  add_executable(client_e2e_driver ${PROJECT_SOURCE_DIR}/tests/e2e/client_e2e_driver.cpp
                                   ${PROJECT_SOURCE_DIR}/tests/e2e/client_run.cpp)
  target_link_libraries(client_e2e_driver PRIVATE calvisk_test_support calvisk_core)
  add_test(NAME client_e2e
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_under_xvfb.sh $<TARGET_FILE:client_e2e_driver>
                   $<TARGET_FILE:calvisk_client_e2e> ${CMAKE_BINARY_DIR}/e2e-artifacts)
  set_tests_properties(client_e2e PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK xvfb)
  # The same client in the scenarios of what runs on after a page went and of the windows' bounds
  # (tests/e2e/client_dist/running_on.js), a start of its own for each, apart from the long run above.
  add_executable(running_on_driver ${PROJECT_SOURCE_DIR}/tests/e2e/running_on_driver.cpp
                                   ${PROJECT_SOURCE_DIR}/tests/e2e/client_run.cpp)
  target_link_libraries(running_on_driver PRIVATE calvisk_test_support calvisk_core)
  add_test(NAME client_e2e_running_on
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run_under_xvfb.sh $<TARGET_FILE:running_on_driver>
                   $<TARGET_FILE:calvisk_client_e2e>)
  set_tests_properties(client_e2e_running_on PROPERTIES LABELS e2e TIMEOUT 400 RESOURCE_LOCK xvfb)
endif()
