#include "security/fallback_file.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_assertions.hpp"
#include "random_text.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::FallbackFile;
using service::security::kMaxFallbackFileBytes;
using service::security::load_fallback_file;
using service::security::load_fallback_file_at;
using service::tests::every_byte_value;

constexpr std::string_view kHeader = "service-fallback-file 1\n";

TEST(FallbackFile, ParsesTheDocumentedForm) {
  const std::string text = std::string(kHeader) +
                           "wincred:github/oauth\tZ2hwX3NlY3JldA==\n"
                           "encfile:empty\t\n";
  const auto file = FallbackFile::parse(text, "creds");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->references(),
            (std::vector<std::string_view>{"wincred:github/oauth", "encfile:empty"}));
  const auto secret = file->find("wincred:github/oauth");
  ASSERT_TRUE(secret.has_value());
  CASE_EXPECT_SECRET_EQ(*secret, "ghp_secret");
  const auto empty = file->find("encfile:empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(file->find("encfile:absent").has_value());
  EXPECT_TRUE(file->serialize() == text) << "serialize did not give back the parsed text";
}

TEST(FallbackFile, RoundTripsEveryByteValueAndRandomSecrets) {
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  FallbackFile file;
  std::vector<std::string> secrets = {every_byte_value(), "", "\n", "\r\n", std::string(1, '\0')};
  for (int i = 0; i < 50; ++i) {
    secrets.push_back(random.bytes(random.size_between(0, 300)));
  }
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    ASSERT_TRUE(file.set("encfile:" + std::to_string(i), secrets[i]).has_value());
  }
  const std::string text = file.serialize();
  const auto parsed = FallbackFile::parse(text, "creds");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), secrets.size());
  EncryptedFallbackStore store(0x33);
  const auto loaded = load_fallback_file(text, "creds", store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, secrets.size());
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "secret #" << i);
    const std::string reference = "encfile:" + std::to_string(i);
    const auto found = parsed->find(reference);
    ASSERT_TRUE(found.has_value());
    CASE_EXPECT_SECRET_EQ(*found, secrets[i]);
    const auto got = store.get(reference);
    ASSERT_TRUE(got.has_value());
    CASE_EXPECT_SECRET_EQ(*got, secrets[i]);
  }
}

TEST(FallbackFile, RefusesABadLineAndLeavesTheStoreAsItWas) {
  EncryptedFallbackStore store(0x21);
  ASSERT_TRUE(store.set("encfile:kept", "old").has_value());
  const std::string text =
      std::string(kHeader) + "encfile:kept\tbmV3\nencfile:new\tbmV3\nbad\tbmV3\n";
  const auto loaded = load_fallback_file(text, "creds", store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            "fallback file creds: line 4: invalid reference: secret_ref must start with wincred: "
            "or encfile:");
  const auto kept = store.get("encfile:kept");
  ASSERT_TRUE(kept.has_value());
  CASE_EXPECT_SECRET_EQ(*kept, "old");
  EXPECT_FALSE(store.get("encfile:new").has_value());
}

TEST(FallbackFile, LoadsAFileFromDisk) {
  const auto path = std::filesystem::temp_directory_path() / "fallback_file_test_load";
  {
    std::ofstream out(path, std::ios::binary);
    out << kHeader << "encfile:a\tYQ==\n";
  }
  EncryptedFallbackStore store(0x10);
  const auto loaded = load_fallback_file_at(path.string(), store);
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, 1U);
  const auto got = store.get("encfile:a");
  ASSERT_TRUE(got.has_value());
  CASE_EXPECT_SECRET_EQ(*got, "a");
}

}  // namespace
