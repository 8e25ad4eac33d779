// The HTML the development server serves: its control page and the sample
// kiosk page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dev_server {

// The page a person uses: devices with their last report, forms to set the
// URL, a command and input mappings. It talks to the JSON endpoints.
std::string control_page();

// A sample page for the kiosk, titled `name`. It has an element with id
// "banner" whose attributes a DomChange can set, and it posts its URL and
// the banner's attributes to /kiosk/report on load and on every change.
// nullopt when `name` is not a plain word (letters, digits, '-', '_').
std::optional<std::string> kiosk_page(std::string_view name);

// The management API as the daemon speaks it, OpenAPI 3.1 in YAML
// (docs/management-api.yaml, built in).
std::string_view management_api_description();

}  // namespace dev_server
