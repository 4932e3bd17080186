#pragma once
// The one door through which a page's request reaches the core: runs the
// operation the request names and answers its JSON value or its CoreError.
// It holds no policy (no guard, lock, log or timing): those belong to the
// caller or to the operation.
#include "core/view/answer.hpp"
#include "core/view/request.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "json/tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace core::api {

using Answer = std::expected<json::Value, CoreError>;

// The core is borrowed for the call; the request is the call's.
boost::asio::awaitable<Answer> dispatch(std::shared_ptr<Core> core, view::CoreRequest request);

// A typed result as the pages receive it; a failure passes unchanged. The
// result is the call's: its strings move into the value.
template <class T>
Answer reply_value(std::expected<T, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return view::answer_value(std::move(*result));
}
inline Answer reply_value(std::expected<void, CoreError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::Value();
}

}  // namespace core::api
