// The reader's decoding buffer holds a string's own text only: the scan
// copies whole blocks, and the one holding the string's end must not carry
// the text after it (a secret in the next member) into the buffer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/testing/freed_watch.hpp"
#include "json/reader.hpp"
#include "json/test_forms.hpp"

namespace {

TEST(ScanWipe, NoTextAfterTheStringReachesTheBuffer) {
  // Built whole up front and kept: no freed block of the heap holds the
  // marker before the readers' buffers are taken from it.
  std::vector<std::string> texts;
  for (std::size_t k = 0; k <= 140; ++k) {
    // An escape puts the string in the buffer; its end falls at every offset of a block.
    std::string& t = texts.emplace_back();
    t.reserve(k + 32);
    t.append("\"\\n").append(k, 'a').append("\",\"marker-3Jv\"]");
  }
  json::testing::KeepForm keep;
  for (json::Simd s : json::testing::forms()) {
    json::use_simd(s);
    for (std::size_t k = 0; k < texts.size(); ++k) {
      base::testing::FreedWatch watch("marker-3Jv");
      bool read = false;
      std::size_t size = 0;
      {
        json::Reader r(texts[k]);
        std::string_view v;
        read = r.read_string(v);
        size = v.size();
      }
      EXPECT_TRUE(read) << json::testing::form_name(s) << " " << k;
      EXPECT_EQ(size, k + 1);
      EXPECT_GE(watch.released(), 1u) << json::testing::form_name(s) << " " << k;
      EXPECT_EQ(watch.leaked(), 0u) << json::testing::form_name(s) << " " << k;
    }
  }
}

}  // namespace
