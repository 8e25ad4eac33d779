// An independent check that a body is JSON, for the fuzz targets of the
// JSON readers: Boost.JSON's parser, which shares no code with the
// daemon's readers. Two kinds of valid JSON are beyond what it can tell, and
// count as JSON: a number whose exponent does not fit 32 bits (the daemon's
// BiDi reader takes 0e99999999999 as zero), and nesting deeper than the
// oracle's call stack holds.
#pragma once

#include <string_view>

namespace json_oracle {

bool is_json(std::string_view bytes);

}  // namespace json_oracle
