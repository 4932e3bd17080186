# Files at the top of src/core.
target_sources(brindle_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/error.cpp ${CMAKE_CURRENT_LIST_DIR}/strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp)
target_link_libraries(brindle_core PUBLIC fmt::fmt brindle_json brindle_net brindle_keystore brindle_proto PkgConfig::SODIUM)

brindle_test_part(core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp LIBS brindle_core)
brindle_test_part(core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp ${CMAKE_CURRENT_LIST_DIR}/strings_test.cpp
  LIBS brindle_core brindle_keystore_testing brindle_platform_testing)
