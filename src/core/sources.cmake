# Files at the top of src/core.
target_sources(brindle_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/error.cpp)
target_link_libraries(brindle_core PUBLIC fmt::fmt brindle_json brindle_net brindle_keystore)

brindle_test(core_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/error_test.cpp LIBS brindle_core)
