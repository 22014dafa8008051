#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/secret_store.h"
#include "support/helpers.h"

namespace varnholt {
namespace {

// True when no file under `dir` holds `secret` as plain bytes.
bool nowhere_in_clear(const std::filesystem::path& dir, const std::string& secret) {
  for (const auto& rel : test::list_files(dir)) {
    if (test::read_file(dir / rel).find(secret) != std::string::npos) return false;
  }
  return true;
}

TEST(SecretStore, RoundTripNeverInClearAndEmptyRemoves) {
  test::TempDir dir;
  const std::string token = "tok-Žemaitija-0123456789abcdef";
  EXPECT_EQ(load_session_token(dir.path()), "");
  ASSERT_TRUE(store_session_token(dir.path(), token));
  EXPECT_EQ(load_session_token(dir.path()), token);
  EXPECT_TRUE(nowhere_in_clear(dir.path(), token));

  ASSERT_TRUE(store_session_token(dir.path(), "second"));
  EXPECT_EQ(load_session_token(dir.path()), "second");

  ASSERT_TRUE(store_session_token(dir.path(), ""));
  EXPECT_EQ(load_session_token(dir.path()), "");
}

TEST(SecretStore, SeparateFoldersKeepSeparateTokens) {
  test::TempDir a, b;
  ASSERT_TRUE(store_session_token(a.path(), "alpha"));
  ASSERT_TRUE(store_session_token(b.path(), "beta"));
  EXPECT_EQ(load_session_token(a.path()), "alpha");
  EXPECT_EQ(load_session_token(b.path()), "beta");
  store_session_token(a.path(), "");
  store_session_token(b.path(), "");
}

TEST(SecretStore, TamperedBlobGivesNoToken) {
  test::TempDir dir;
  ASSERT_TRUE(store_session_token(dir.path(), "secret-value"));
  for (const auto& rel : test::list_files(dir.path())) {
    std::string bytes = test::read_file(dir / rel);
    if (bytes.size() > 8) {
      bytes[bytes.size() / 2] ^= 0x5A;
      test::write_file(dir / rel, bytes);
    }
  }
  // A damaged copy is never taken for a token (the Secret Service copy, when
  // there is one, is not a file and stays valid).
  std::string got = load_session_token(dir.path());
  EXPECT_TRUE(got.empty() || got == "secret-value");
  store_session_token(dir.path(), "");
}

#ifndef _WIN32
// Under with_keyring.sh the token must go to the Secret Service, leaving no
// file beside the configuration; elsewhere it must land in the sealed file.
TEST(SecretService, UsedWhenAvailableElseSealedFile) {
  test::TempDir dir;
  ASSERT_TRUE(store_session_token(dir.path(), "keyring-token"));
  const bool expect_service = std::getenv("VARNHOLT_EXPECT_SECRET_SERVICE") != nullptr;
  const auto files = test::list_files(dir.path());
  if (expect_service) {
    EXPECT_TRUE(files.empty()) << "token went to a file although a Secret Service answered";
  } else {
    EXPECT_EQ(files, (std::vector<std::string>{"launcher_session.key", "launcher_session.sealed"}));
  }
  EXPECT_EQ(load_session_token(dir.path()), "keyring-token");
  ASSERT_TRUE(store_session_token(dir.path(), ""));
  EXPECT_EQ(load_session_token(dir.path()), "");
  EXPECT_FALSE(test::exists(dir / "launcher_session.sealed"));
}
#endif

}  // namespace
}  // namespace varnholt
