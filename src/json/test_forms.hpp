#pragma once
// For tests: the forms of the string scan this build and processor have, so
// that one test binary can read the same text through each of them.
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace json::testing {

inline constexpr Simd kForms[] = {Simd::portable, Simd::sse2, Simd::avx2, Simd::avx512};

inline std::string_view form_name(Simd s) {
  switch (s) {
    case Simd::portable: return "portable";
    case Simd::sse2: return "sse2";
    case Simd::avx2: return "avx2";
    case Simd::avx512: return "avx512";
  }
  return "?";
}

// The forms at hand, lowest first.
inline std::vector<Simd> forms() {
  std::vector<Simd> out;
  for (Simd s : kForms)
    if (simd_available(s)) out.push_back(s);
  return out;
}

// Puts the form in use back when it goes.
class KeepForm {
 public:
  KeepForm() = default;
  KeepForm(const KeepForm&) = delete;
  KeepForm& operator=(const KeepForm&) = delete;
  ~KeepForm() { use_simd(saved_); }

 private:
  Simd saved_ = simd();
};

}  // namespace json::testing
