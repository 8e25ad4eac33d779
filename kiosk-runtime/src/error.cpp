/*
 * Keeps the message chain in order: context() inserts at the front, caused_by() appends at the
 * end, and text() joins front to back.
 */
#include "error.hpp"

namespace kiosk_runtime {

std::string Error::text() const {
    std::string out;
    for (const auto& part : chain_) {
        // Position counts too, so an empty first message keeps its separator: {"", "x"} gives ":
        // x".
        if (!out.empty() || &part != &chain_.front()) out += ": ";
        out += part;
    }
    return out;
}

Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::caused_by(const Error& cause) && {
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    return std::move(*this);
}

}  // namespace kiosk_runtime
