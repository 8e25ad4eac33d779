kiosk_add_fuzzer(pcsc_response_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/pcsc_response_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-input/src/pcsc_decode.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/error.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp)
# The declarations share the task's header, which names the runtime's types.
target_include_directories(pcsc_response_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/kiosk-input/src)
target_link_libraries(pcsc_response_fuzz PRIVATE spdlog::spdlog Boost::headers)
