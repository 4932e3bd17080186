#pragma once
// Two helpers of the relay's HTTP head handling.
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::relay {

// Whether a header named `name` (any case) lists `token` (any case) among its
// comma-separated values, e.g. Connection: keep-alive, Upgrade.
bool find_header(const boost::beast::http::fields& head, std::string_view name, std::string_view token);

// The headers in order: the name as given, the value as text (an invalid
// UTF-8 sequence becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> collect_headers(const boost::beast::http::fields& head);

}  // namespace core::relay
