kiosk_add_fuzzer(bidi_message_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/bidi_message_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/json_oracle.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/browser/bidi_message.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/error.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp)
