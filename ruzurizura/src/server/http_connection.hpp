// The management client's connection: HTTP/1.1 over TCP, TLS for https,
// through an http proxy (a tunnel for https) when the environment names
// one. One connection is kept open between calls and reused while it
// leads to the same place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "task.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;

// The whole of one exchange: connecting (with TLS), sending, the reply head
// and the reply body.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10'000};

// Replies are a few hundred bytes; a server that streams more than this is
// cut off rather than allowed to fill the device's memory.
inline constexpr std::size_t MAX_REPLY_BODY_BYTES = 16 * 1024 * 1024;

// A reply head larger than this is refused; real ones are a few hundred
// bytes, even behind a reverse proxy that adds its own fields.
inline constexpr std::size_t MAX_REPLY_HEAD_BYTES = 64 * 1024;

// What is read but not yet parsed: a whole head and one read beyond it. A
// chunked body's chunk lines and its trailers have no limits of their own,
// but Beast parses each (and the trailers as one block) only once it is
// whole in this buffer: one that never ends fails instead of growing.
inline constexpr std::size_t MAX_REPLY_BUFFER_BYTES = 2 * MAX_REPLY_HEAD_BYTES;

// Settings that only tests change.
struct ClientOptions {
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    // Certificates (PEM) trusted besides the system's; the daemon adds none.
    std::string extra_trusted_certificates = {};
    // Proxy settings in place of the process environment.
    std::optional<ProxyEnvironment> proxy_environment = std::nullopt;
};

// The error contexts of a POST, by where it stopped: `post` when nothing
// usable came back (bad URL, refused, TLS, time limit before the reply
// head), `read` when reading the body failed. Any final status but 2xx is
// "server returned non-success status" (the body is not read).
struct PostContexts {
    std::string post;
    std::string read;
};

// The open connection and what it leads to, shared by a client and the
// call in flight.
class HttpConnection;

// Fails only when TLS cannot be set up for an https `base_url`, with the
// context "failed to build HTTP client". Proxy settings are read here.
Result<std::shared_ptr<HttpConnection>> make_http_connection(std::string_view base_url, ClientOptions options);

// POSTs `body` to `url`, one call at a time per connection, within the
// options' request time limit; yields the body of a 2xx reply.
Awaitable<Result<std::string>> http_post(std::shared_ptr<HttpConnection> connection, std::string url, std::string body,
                                         std::string_view content_type, PostContexts contexts);

}  // namespace ruzurizura
