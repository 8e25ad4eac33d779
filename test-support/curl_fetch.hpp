// A minimal blocking HTTP client on libcurl for tests that talk to a real
// server on loopback.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kiosk_test {

struct FetchResult {
    long status = 0;
    std::string body;
    std::string content_type;
};

// Sends `method` to `url` with `body` (as application/json when not empty)
// and returns the reply; throws when no reply arrives.
inline FetchResult fetch(const std::string& method, const std::string& url, const std::string& body = "",
                         const std::string& content_type = "application/json") {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    FetchResult out;
    curl_slist* headers = nullptr;
    // libcurl keeps only the pointer to this list, so its owner has to live until the transfer is
    // over.
    if (!body.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_owner(headers, curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // Keeps proxy settings from the environment, such as http_proxy, from diverting loopback
    // requests.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    if (method == "POST") {
        // libcurl does not copy these bytes; `body` outlives the transfer. The explicit size lets
        // it contain NUL bytes.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning less than s * n would abort the transfer.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out.body);
    // A 404 or 500 is still CURLE_OK and ends up in `status`; what throws is a failed transfer,
    // including one over 30 s.
    if (CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
        throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);
    char* type = nullptr;
    // The handle owns this string, so it is copied before cleanup; null means the reply named no
    // type.
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    if (type) out.content_type = type;
    return out;
}

}  // namespace kiosk_test
