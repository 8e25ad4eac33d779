kiosk_add_fuzzer(custom_config_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/custom_config_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/device/custom_config.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp)
