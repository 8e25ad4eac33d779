// An independent check that a body is JSON, for the fuzz targets of the
// JSON readers: Boost.JSON's parser, which shares no code with the
// daemon's readers. Nesting deeper than the oracle's call stack holds is
// beyond what it can tell, and counts as JSON. An exponent too long for
// Boost.JSON (the daemon's BiDi reader takes 0e99999999999 as zero) is
// judged by the rest of the text, as the grammar does.
#pragma once

#include <string_view>

namespace json_oracle {

bool is_json(std::string_view bytes);

}  // namespace json_oracle
