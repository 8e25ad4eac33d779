/*
 * Each management call builds its URL from the base URL, turns its arguments into a request body
 * and hands both to the post template, which sends them over the client's connection and decodes
 * the reply. Failures come back as values, not exceptions, with a context naming the step that
 * failed: one text for the sending, another for the reply.
 */
#include "server/client.hpp"

#include <utility>

namespace ruzurizura {
namespace {

constexpr std::string_view JSON_TYPE = "application/json";

// The strings are taken by value so that they live in the coroutine frame while the transfer is
// suspended. `content_type` is only a view and must name storage that lasts, as the literals
// passed here do.
template <class Reply>
Awaitable<Result<Reply>> post(std::shared_ptr<HttpConnection> connection, std::string url, std::string body,
                              std::string post_context, std::string parse_context,
                              Result<Reply> (*decode)(std::string_view), std::string_view content_type = JSON_TYPE) {
    // parse_context is copied, not moved, because the decode step at the end needs it again.
    PostContexts contexts{std::move(post_context), parse_context};
    auto posting = http_post(std::move(connection), std::move(url), std::move(body), content_type, std::move(contexts));
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::move(reply).error();
    co_return decode(*reply).context(std::move(parse_context));
}

// Whatever a 2xx reply to an upload says, the upload is done.
Result<bool> accept_any_body(std::string_view) { return true; }

}  // namespace

std::string screenshot_path(std::string_view device_id) {
    // Without the encoding, an id such as `a&b` would end the parameter at the `&`.
    return std::string(SCREENSHOT_PATH) + "?device_id=" + percent_encode_query_value(device_id);
}

std::string health_path(std::string_view device_id) {
    return std::string(HEALTH_PATH) + "?device_id=" + percent_encode_query_value(device_id);
}

Result<ManagementClient> ManagementClient::create(std::string base_url, ClientOptions options) {
    auto connection = make_http_connection(base_url, std::move(options));
    if (!connection) return std::move(connection).error();
    return ManagementClient(std::move(base_url), std::move(connection).value());
}

Awaitable<Result<ConfigResponse>> ManagementClient::fetch_config(const ConfigRequest& request) {
    std::string url = build_request_url(base_url_, CONFIG_PATH);
    // Built in its own statement because url is moved away in the call that follows.
    std::string post_context = "failed to POST config request to " + without_credentials(url);
    // Not a coroutine itself: the body is encoded before post returns, so `request` need not
    // outlive this call.
    return post<ConfigResponse>(connection_, std::move(url), encode_config_request(request), std::move(post_context),
                                "failed to parse config response", decode_config_response);
}

Awaitable<Result<InputEventResponse>> ManagementClient::post_input_event(const InputEventRequest& request) {
    std::string url = build_request_url(base_url_, INPUT_PATH);
    std::string post_context = "failed to POST input event to " + without_credentials(url);
    return post<InputEventResponse>(connection_, std::move(url), encode_input_event_request(request),
                                    std::move(post_context), "failed to parse input response",
                                    decode_input_event_response);
}

// A coroutine, unlike fetch_config: device_id is read when the body runs, so the text it views
// must last until then.
Awaitable<Status> ManagementClient::post_screenshot(std::string_view device_id, std::string png) {
    std::string url = build_request_url(base_url_, screenshot_path(device_id));
    std::string post_context = "failed to POST screenshot to " + without_credentials(url);
    auto posted = co_await post<bool>(connection_, std::move(url), std::move(png), std::move(post_context),
                                      "failed to read screenshot response", accept_any_body, "image/png");
    if (!posted) co_return std::move(posted).error();
    co_return Status{};
}

Awaitable<Status> ManagementClient::post_health(std::string_view device_id, std::string report) {
    std::string url = build_request_url(base_url_, health_path(device_id));
    std::string post_context = "failed to POST health report to " + without_credentials(url);
    // With no content type given, JSON_TYPE applies, so `report` must already be JSON text.
    auto posted = co_await post<bool>(connection_, std::move(url), std::move(report), std::move(post_context),
                                      "failed to read health report response", accept_any_body);
    if (!posted) co_return std::move(posted).error();
    co_return Status{};
}

}  // namespace ruzurizura
