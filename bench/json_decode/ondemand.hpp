#pragma once
// The benchmark's records decoded by simdjson On-Demand (see ondemand.cpp).
#include <memory>
#include <optional>
#include <vector>

#include "core/wire/message.hpp"

namespace simdjson {
struct padded_string;
}

namespace bench::ondemand {

using core::wire::Message;

// Whether this processor runs the kernel ondemand.cpp was built for.
bool usable();

class Decoder {
 public:
  Decoder();
  ~Decoder();
  // Nothing when the text is not a list of messages under the records' rules.
  std::optional<std::vector<Message>> decode(const simdjson::padded_string& text);

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

}  // namespace bench::ondemand
