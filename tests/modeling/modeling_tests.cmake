# The modeling tests: the fake CAD normalizer they start as a real child process, and the tests of the
# modeling commands through the dispatcher, which need the shell's library as well.
add_executable(fake_cad_normalizer ${CMAKE_CURRENT_LIST_DIR}/fake_cad_normalizer.cpp)
target_link_libraries(fake_cad_normalizer PRIVATE nlohmann_json::nlohmann_json)

if(TARGET modeling_tests)
  add_dependencies(modeling_tests fake_cad_normalizer)
  target_compile_definitions(modeling_tests PRIVATE FAKE_CAD_NORMALIZER="$<TARGET_FILE:fake_cad_normalizer>")
endif()

file(GLOB _modeling_command_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/commands/*_test.cpp)
if(_modeling_command_srcs AND TARGET calvisk_shell)
  add_executable(modeling_command_tests ${_modeling_command_srcs})
  target_link_libraries(modeling_command_tests PRIVATE calvisk_shell calvisk_platform_fake calvisk_test_support
                                                       GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(modeling_command_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  calvisk_test_code(modeling_command_tests)
  add_dependencies(modeling_command_tests fake_cad_normalizer)
  target_compile_definitions(modeling_command_tests
                             PRIVATE FAKE_CAD_NORMALIZER="$<TARGET_FILE:fake_cad_normalizer>")
  gtest_discover_tests(modeling_command_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endif()
