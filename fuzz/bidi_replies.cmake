# The reply decoders and the page rule they apply; the rule's module also
# names the kiosk's own folders, which come from the saved page's module.
kiosk_add_fuzzer(bidi_replies_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/bidi_replies_fuzz.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/browser/bidi_replies.cpp ${CMAKE_SOURCE_DIR}/ruzurizura/src/browser/bidi_message.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/browser/page_rules.cpp ${CMAKE_SOURCE_DIR}/ruzurizura/src/browser/local_pages.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/server/saved_page.cpp ${CMAKE_SOURCE_DIR}/ruzurizura/src/device/regular_file.cpp
                 ${CMAKE_SOURCE_DIR}/ruzurizura/src/url_scheme.cpp ${CMAKE_SOURCE_DIR}/ruzurizura/src/base64.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/error.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/text.cpp
                 ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/log.cpp ${CMAKE_SOURCE_DIR}/kiosk-runtime/src/recent_problems.cpp)
# The Debian build keeps assertions (the JSON library's among them): so does
# this target, so that a reply that would trip one is found here.
target_compile_options(bidi_replies_fuzz PRIVATE -UNDEBUG)
# base64 goes through OpenSSL.
find_package(OpenSSL REQUIRED)
target_link_libraries(bidi_replies_fuzz PRIVATE OpenSSL::Crypto spdlog::spdlog)
