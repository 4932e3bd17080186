// A request's password never lies in a heap block that is given back without
// being wiped: every block freed while the test watches is searched for it.
// (Its own binary: the watch replaces the global operator new and delete.)
#include "core/view/request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "base/testing/freed_watch.hpp"

namespace {
constexpr std::string_view kPassword = "correct-horse-battery-staple-0x5eed";
}  // namespace

namespace core::view {
namespace {

// The blocks released during the work that still held the password.
template <class F>
std::size_t plain_copies_freed(F&& work) {
  base::testing::FreedWatch watch(kPassword);
  work();
  return watch.leaked();
}

// The request text sits in a buffer of the test's own (on the stack), as
// the shell's message would in its own wiped buffer.
struct Text {
  std::array<char, 512> buf{};
  std::size_t n = 0;
  explicit Text(std::string_view a, std::string_view pw, std::string_view b) {
    for (auto part : {a, pw, b}) {
      std::memcpy(buf.data() + n, part.data(), part.size());
      n += part.size();
    }
  }
  std::string_view view() const { return {buf.data(), n}; }
};

TEST(RequestWipe, TheSearchFindsAPlainCopy) {
  EXPECT_EQ(plain_copies_freed([] { std::string copy(kPassword); }), 1u);
}

TEST(RequestWipe, PasswordsLeaveNoPlainCopy) {
  // The same password written plainly and with escapes (which the reader
  // decodes through its scratch buffer).
  const std::string_view escaped = R"(correct\u002dhorse-\u0062attery-staple-0x5eed)";
  struct Case {
    const char* before;
    bool escaped;
    const char* after;
    bool ok;
  };
  const Case cases[] = {
      {R"({"op":"account.login","handle":"h","replace_device":false,"password":")", false, R"("})", true},
      {R"({"op":"account.login","handle":"h","replace_device":false,"password":")", true, R"("})", true},
      {R"(["account.login","h",")", true, R"(",true,null])", true},
      {R"({"op":"account.register","handle":"h","code":"c","host":["o","h",1,null,null],"password":")", true,
       R"("})", true},
      {R"({"op":"account.change_password","new_password":"n","old_password":")", false, R"("})", true},
      {R"({"op":"account.change_password","new_password":"n","old_password":")", true, R"("})", true},
      // Failures after the password was read.
      {R"({"op":"account.login","handle":"h","replace_device":1,"password":")", true, R"("})", false},
      {R"({"op":"account.login","handle":"h","replace_device":false,"password":")", true, R"(",})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.escaped ? " escaped" : " plain") + (c.ok ? "" : " failing"));
    const Text text(c.before, c.escaped ? escaped : kPassword, c.after);
    bool decoded = false, right = false;
    const std::size_t found = plain_copies_freed([&] {
      auto r = CoreRequest::from_text(text.view());
      decoded = r.has_value();
      if (!decoded) return;
      const std::string_view want = kPassword;
      std::visit(
          [&](const auto& op) {
            using Op = std::remove_cvref_t<decltype(op)>;
            if constexpr (requires { op.password; }) right = op.password.view() == want;
            else if constexpr (std::is_same_v<Op, request::AccountChangePassword>)
              right = op.old_password.view() == want;
          },
          static_cast<const CoreRequestVariant&>(*r));
    });
    EXPECT_EQ(decoded, c.ok);
    if (c.ok) {
      EXPECT_TRUE(right);
    }
    EXPECT_EQ(found, 0u);
  }
}

}  // namespace
}  // namespace core::view
