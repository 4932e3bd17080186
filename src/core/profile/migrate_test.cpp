/*
 * Pins the embedded migration scripts and the error messages to literal expected values. Each
 * script is checked against its recorded size and digest, its source file and an external digest
 * tool, so a changed byte in either copy fails the test.
 */
#include "core/profile/migrate.hpp"

#include "core/profile/test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace core::profile::brindle_case_core_profile_migrate_test {
namespace {

// Two digits per byte, zero-padded, so 0x0c gives "0c" and a 48-byte checksum gives 96 characters.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The scripts are a file format: once released their bytes never change.
TEST(Migrations, EmbeddedScriptsAreThePinnedBytes) {
  struct Case {
    std::int64_t version;
    std::string_view description;
    std::size_t size;
    std::string file;
    std::string sha384;
  } cases[] = {
      {101, "m1 profile", 1363, "0101_m1_profile.sql",
       "2a5357f5e3d733d382e2e003e50b9c4b13045489dcbd681b416506e8b34b63ff0c3dd405070bf0fb03f934ca253e1029"},
      {310, "m3p", 686, "0310_m3p.sql",
       "cb1e1a60064c183e92c6e7d5578fd0057feea46fa2b05523912c373a43ac5f203ef0f8d9dd2a9846a7ec4e5e6fb927d3"},
  };
  auto all = profile_migrations();
  // Fatal on purpose: the loop indexes cases by position in the carried list, so the counts must
  // agree first.
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    const auto& c = cases[i];
    EXPECT_EQ(m.version, c.version);
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.sql.size(), c.size);
    // A carriage return from line-ending conversion would change the digest, and databases that
    // recorded the old one would be refused.
    EXPECT_EQ(m.sql.find('\r'), std::string_view::npos);
    EXPECT_TRUE(m.sql.ends_with(";\n"));
    EXPECT_EQ(hex(checksum_of(m.sql)), c.sha384);

    auto path = std::string(BRINDLE_SOURCE_DIR) + "/src/core/profile/migrations/" + c.file;
    EXPECT_EQ(testing::read_file(path), m.sql);
    // A second opinion from outside the program's own hashing. The tool prints the digest and then
    // the file name, so only the first 96 characters are compared.
    auto sum = testing::shell("sha384sum " + testing::quote(path));
    EXPECT_EQ(sum.substr(0, 96), c.sha384);
  }
}

TEST(Migrations, ErrorTexts) {
  // One database error serves both execute kinds; the other two carry an empty one, since their
  // text does not use it.
  DbError db{DbError::Kind::database, 1, "table meta already exists", {}};
  struct Case {
    MigrateError e;
    std::string text;
  } cases[] = {
      {{MigrateError::Kind::execute, 0, db},
       "while executing migrations: error returned from database: (code: 1) table meta already exists"},
      {{MigrateError::Kind::execute_migration, 101, db},
       "while executing migration 101: error returned from database: (code: 1) table meta already exists"},
      {{MigrateError::Kind::version_mismatch, 101, {}}, "migration 101 was previously applied but has been modified"},
      {{MigrateError::Kind::dirty, 310, {}},
       "migration 310 is partially applied; fix it and remove its row from the schema_migrations table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.e), c.text);
    auto ce = core_error_from_migrate(c.e);
    EXPECT_EQ(ce.code, CoreErrorCode::Internal);
    EXPECT_EQ(ce.server, std::nullopt);
    EXPECT_EQ(ce.detail, c.text);
  }
}

}  // namespace
}  // namespace core::profile
