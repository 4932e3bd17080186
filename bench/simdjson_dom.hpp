#pragma once
// simdjson's DOM parser over the bytes one of ours decodes: the yardstick of
// the decoding benchmarks (simdjson is used here only).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

namespace bench {

// Parses `text` once per iteration; false, with the run marked failed, when
// simdjson refuses it.
inline bool simdjson_dom_each(benchmark::State& state, const std::string& text) {
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (auto err = parser.parse(padded).get(doc)) {
      state.SkipWithError(simdjson::error_message(err));
      return false;
    }
    benchmark::DoNotOptimize(doc);
  }
  return true;
}

}  // namespace bench
