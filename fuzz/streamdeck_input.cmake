# The Stream Deck protocol links the key pictures' encoders (JPEG among them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
kiosk_add_fuzzer(streamdeck_input_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/streamdeck_input_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-input/src/streamdeck.cpp ${CMAKE_SOURCE_DIR}/kiosk-input/src/key_image.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/error.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp)
target_include_directories(streamdeck_input_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/kiosk-input/src)
target_link_libraries(streamdeck_input_fuzz PRIVATE PkgConfig::FUZZ_TURBOJPEG)
