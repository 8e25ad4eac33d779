#include "client.hpp"

#include <mutex>
#include <utility>

#include <curl/curl.h>

namespace ruzurizura {
namespace {

constexpr std::string_view BUILD_CONTEXT = "failed to build HTTP client";
constexpr std::string_view STATUS_CONTEXT = "server returned non-success status";

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// What one transfer saw, filled by curl's callbacks on the blocking thread.
struct Transfer {
    CURL* easy = nullptr;
    long status = 0;
    bool head_received = false;
    bool error_status = false;
    bool body_too_large = false;
    std::string body;
};

// Where a transfer stopped.
enum class Stage { BeforeHead, ErrorStatus, Body, Done };

struct TransferOutcome {
    Stage stage = Stage::Done;
    std::string cause;  // the HTTP library's error text, unless Done
    std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line != "\r\n" && line != "\n") return bytes;
    // The end of a head: an interim 1xx head is followed by the real one.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return bytes;
    t.status = status;
    t.head_received = true;
    if (status >= 400 && status <= 599) {
        // Stops the transfer before any of the body is read.
        t.error_status = true;
        return 0;
    }
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t.body.size() + bytes > MAX_REPLY_BODY_BYTES) {
        t.body_too_large = true;
        return 0;
    }
    t.body.append(data, bytes);
    return bytes;
}

Error curl_error(CURLcode code) { return Error(curl_easy_strerror(code)); }

// Parses `url` as an absolute URL with a host, as curl will.
kiosk_runtime::Status check_url(const std::string& url) {
    CurlUrl handle(curl_url());
    if (!handle) return Error("out of memory");
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return Error(curl_url_strerror(rc));
    }
    char* host = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
    std::unique_ptr<char, CurlTextDeleter> owned(host);
    if (rc != CURLUE_OK || host == nullptr || *host == '\0') return Error("URL has no host");
    return {};
}

const char* status_class(long status) { return status < 500 ? "client error" : "server error"; }

}  // namespace

// The easy handle keeps its connection cache between transfers; the lock
// keeps a transfer that a caller stopped awaiting from overlapping the
// next one.
struct ManagementClient::Connection {
    std::mutex lock;
    CurlEasy easy;
    CurlSlist headers;

    TransferOutcome perform(const std::string& url, const std::string& body) {
        std::lock_guard guard(lock);
        CURL* e = easy.get();
        Transfer t;
        t.easy = e;
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        const CURLcode rc = curl_easy_perform(e);
        // Nothing of this transfer may be touched by the next one.
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);

        TransferOutcome out;
        if (t.error_status) {
            out.stage = Stage::ErrorStatus;
            out.cause = "HTTP status " + std::string(status_class(t.status)) + " (" + std::to_string(t.status) +
                        ") for url (" + url + ")";
            return out;
        }
        if (t.body_too_large) {
            out.stage = Stage::Body;
            out.cause = "reply body exceeds " + std::to_string(MAX_REPLY_BODY_BYTES) + " bytes";
            return out;
        }
        if (rc != CURLE_OK) {
            out.stage = t.head_received ? Stage::Body : Stage::BeforeHead;
            out.cause = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc));
            return out;
        }
        out.body = std::move(t.body);
        return out;
    }
};

namespace {

// One exchange: the reply body, or the error under the context of the
// stage where it failed.
Awaitable<Result<std::string>> exchange(std::shared_ptr<ManagementClient::Connection> connection, std::string url,
                                        std::string body, std::string post_context, std::string parse_context) {
    if (auto checked = check_url(url); !checked) co_return std::move(checked).error().context(post_context);
    auto job = kiosk_runtime::spawn_blocking(
        [connection, url, body = std::move(body)] { return connection->perform(url, body); });
    auto joined = co_await job.join();
    if (!joined.joined()) co_return Error(joined.join_error().description()).context(post_context);
    TransferOutcome outcome = std::move(joined.value());
    switch (outcome.stage) {
        case Stage::BeforeHead: co_return Error(outcome.cause).context(post_context);
        case Stage::ErrorStatus: co_return Error(outcome.cause).context(std::string(STATUS_CONTEXT));
        case Stage::Body: co_return Error(outcome.cause).context(parse_context);
        case Stage::Done: break;
    }
    co_return std::move(outcome.body);
}

template <class Reply>
Awaitable<Result<Reply>> post(std::shared_ptr<ManagementClient::Connection> connection, std::string url,
                              std::string body, std::string post_context, std::string parse_context,
                              Result<Reply> (*decode)(std::string_view)) {
    auto reply = co_await exchange(std::move(connection), std::move(url), std::move(body), std::move(post_context),
                                   parse_context);
    if (!reply) co_return std::move(reply).error();
    co_return decode(*reply).context(std::move(parse_context));
}

}  // namespace

ConfigRequest make_config_request(const DeviceConfig& config, const RuntimeStatus& status) {
    return ConfigRequest{config.device_id, status.current_display_url, status.reported_running(), status.error};
}

std::string build_request_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

Result<ManagementClient> ManagementClient::create(std::string base_url) {
    return create(std::move(base_url), ClientOptions{});
}

Result<ManagementClient> ManagementClient::create(std::string base_url, ClientOptions options) {
    static std::once_flag global_init;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return curl_error(global_rc).context(std::string(BUILD_CONTEXT));

    auto connection = std::make_shared<Connection>();
    connection->easy.reset(curl_easy_init());
    if (!connection->easy) return Error("cannot create a curl handle").context(std::string(BUILD_CONTEXT));
    // Content-Type is the only header of our own; "Expect:" keeps curl from
    // holding larger bodies back for a "100 Continue".
    for (const char* header : {"Content-Type: application/json", "Expect:"}) {
        curl_slist* list = curl_slist_append(connection->headers.get(), header);
        if (!list) return Error("out of memory").context(std::string(BUILD_CONTEXT));
        connection->headers.release();
        connection->headers.reset(list);
    }
    CURL* e = connection->easy.get();
    const auto set = [&](CURLoption option, auto value) -> kiosk_runtime::Status {
        if (const CURLcode rc = curl_easy_setopt(e, option, value); rc != CURLE_OK) return curl_error(rc);
        return {};
    };
    for (auto status : {
             set(CURLOPT_NOSIGNAL, 1L),  // several threads run transfers
             set(CURLOPT_PROTOCOLS_STR, "http,https"),
             set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),  // a proxy's head is not the server's
             set(CURLOPT_POST, 1L),
             set(CURLOPT_HTTPHEADER, connection->headers.get()),
             set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count())),
         }) {
        if (!status) return std::move(status).error().context(std::string(BUILD_CONTEXT));
    }
    return ManagementClient(std::move(base_url), std::move(connection));
}

Awaitable<Result<ConfigResponse>> ManagementClient::fetch_config(const ConfigRequest& request) {
    std::string url = build_request_url(base_url_, CONFIG_PATH);
    std::string post_context = "failed to POST config request to " + url;
    return post<ConfigResponse>(connection_, std::move(url), encode_config_request(request), std::move(post_context),
                                "failed to parse config response", decode_config_response);
}

Awaitable<Result<InputEventResponse>> ManagementClient::post_input_event(const InputEventRequest& request) {
    std::string url = build_request_url(base_url_, INPUT_PATH);
    std::string post_context = "failed to POST input event to " + url;
    return post<InputEventResponse>(connection_, std::move(url), encode_input_event_request(request),
                                    std::move(post_context), "failed to parse input response",
                                    decode_input_event_response);
}

}  // namespace ruzurizura
