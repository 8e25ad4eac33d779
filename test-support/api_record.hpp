// Records what crosses the management API during tests, for the check of
// docs/management-api.yaml (check_management_api.py): with
// KIOSK_API_RECORD_DIR set, every message to or from "/api/v1/…" that a
// test hands here is one JSON line appended to "{dir}/{pid}.jsonl";
// without it nothing is written.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiosk_test {

inline constexpr const char* API_RECORD_VARIABLE = "KIOSK_API_RECORD_DIR";

struct ApiMessage {
    // "request": what a kiosk sent; "reply": what the development server
    // answered.
    std::string_view kind;
    std::string_view method;
    // Path and query, as on the request line.
    std::string_view target;
    std::string_view content_type;
    unsigned status = 0;  // replies only
    std::string_view body;
};

inline void record_api_message(const ApiMessage& m) {
    const char* dir = std::getenv(API_RECORD_VARIABLE);
    if (!dir || !*dir || !m.target.starts_with("/api/v1/")) return;
    nlohmann::ordered_json line = {
        {"kind", m.kind}, {"method", m.method}, {"target", m.target}, {"content_type", m.content_type}};
    if (m.kind == "reply") line["status"] = m.status;
    // A picture goes as its size and first bytes; text as it is.
    if (m.content_type.starts_with("image/")) {
        std::string head;
        for (unsigned char c : m.body.substr(0, 8)) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            head += hex;
        }
        line["body_size"] = m.body.size();
        line["body_head_hex"] = head;
    } else {
        line["body"] = m.body;
    }
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::ofstream(std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace kiosk_test
