kiosk_add_fuzzer(input_event_response_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/input_event_response_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/json_oracle.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/server/client_messages.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/error.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp)
