#include "security/encrypted_fallback_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "case_assertions.hpp"
#include "random_text.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::tests::every_byte_value;

constexpr std::string_view kReference = "encfile:shopify/token";

TEST(EncryptedFallbackStore, NewStoreReportsTheReferenceMissing) {
  const EncryptedFallbackStore store(0x42);
  const auto got = store.get(kReference);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (SecretStoreError{SecretStoreErrorKind::Missing,
                                           "fallback secret not found: encfile:shopify/token"}));
  EXPECT_EQ(to_string(got.error()), "missing: fallback secret not found: encfile:shopify/token");
}

// The reference is carried whole, byte for byte: not trimmed, not cut at a NUL or at any length.
TEST(EncryptedFallbackStore, MissingMessageCarriesTheReferenceAsPassed) {
  std::string long_reference = "encfile:";
  for (int i = 0; long_reference.size() < 70'000; ++i) {
    long_reference += std::to_string(i) + "/";
  }
  long_reference += "end";
  const std::string references[] = {
      " Encfile:x\t",
      "",
      std::string("encfile:a\0b", 11),
      std::string("\0encfile:x", 10),
      std::string("encfile:x\0", 10),
      "encfile:Z\xc3\xbcrich\xe2\x82\xac\xf0\x9d\x84\x9e",
      "encfile:\xff\xfe not UTF-8",
      std::string(255, 'r') + "|past 255",
      std::string(4096, 'r') + "|past 4096",
      long_reference,
  };
  const EncryptedFallbackStore store(0x42);
  for (const std::string& reference : references) {
    SCOPED_TRACE(testing::Message() << "a reference of " << reference.size() << " bytes");
    const auto got = store.get(reference);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing);
    const std::string expected = "fallback secret not found: " + reference;
    EXPECT_EQ(got.error().message.size(), expected.size());
    EXPECT_TRUE(got.error().message == expected) << "the message differs from the reference's";
  }
}

TEST(EncryptedFallbackStore, RoundTripsEverySecretUnderEveryKey) {
  const std::string secrets[] = {
      "shpat_roundtrip",
      "",
      "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91",  // äöüß € 🔑
      every_byte_value(),
      std::string(5000, '\x80'),
  };
  for (int key = 0; key < 256; ++key) {
    SCOPED_TRACE(testing::Message() << "key " << key);
    EncryptedFallbackStore store(static_cast<std::uint8_t>(key));
    for (std::size_t i = 0; i < std::size(secrets); ++i) {
      const std::string reference = "encfile:" + std::to_string(i);
      ASSERT_TRUE(store.set(reference, secrets[i]).has_value());
      const auto got = store.get(reference);
      ASSERT_TRUE(got.has_value()) << "secret #" << i;
      CASE_EXPECT_SECRET_EQ(*got, secrets[i]) << "secret #" << i;
    }
  }
}

TEST(EncryptedFallbackStore, SecondSetReplacesTheFirst) {
  // Longer then shorter then longer, so a replaced entry can neither keep stale bytes nor lose any.
  const std::string_view secrets[] = {"first-secret-value", "second", "third-and-longest-value"};
  EncryptedFallbackStore store(0xC3);
  for (const std::string_view secret : secrets) {
    ASSERT_TRUE(store.set(kReference, secret).has_value());
    const auto got = store.get(kReference);
    ASSERT_TRUE(got.has_value());
    CASE_EXPECT_SECRET_EQ(*got, secret) << "after setting a " << secret.size() << "-byte secret";
  }
}

// A secret replaced by another of the same length, as a renewed token usually is, is rewritten
// where it lies, so every byte of the old one must give way: lengths of the short loop, of one
// block and of several, each byte of the new secret unlike the old one's at its place.
TEST(EncryptedFallbackStore, SameLengthReplacementReadsBackTheNewSecret) {
  const std::string source = every_byte_value();
  for (std::size_t length = 1; length <= 128; ++length) {
    EncryptedFallbackStore store(0x3C);
    const std::string_view first = std::string_view(source).substr(0, length);
    const std::string_view second = std::string_view(source).substr(128, length);
    ASSERT_TRUE(store.set(kReference, first).has_value());
    ASSERT_TRUE(store.set(kReference, second).has_value());
    const auto got = store.get(kReference);
    ASSERT_TRUE(got.has_value());
    CASE_ASSERT_SECRET_EQ(*got, second) << "a " << length << "-byte secret replaced by another";
  }
}

// Every length from empty past the string's inline buffer and past twice that, both as a new entry
// and as a replacement of each other length. GCC 12's resize_and_overwrite hands its callback the
// grown capacity rather than the size asked for, which once made secrets of 16 to 29 bytes come
// back too long.
TEST(EncryptedFallbackStore, SecretsOfEveryLengthKeepTheirLength) {
  const std::string source = every_byte_value();
  for (std::size_t first = 0; first <= 70; ++first) {
    EncryptedFallbackStore store(0x6B);
    ASSERT_TRUE(store.set(kReference, std::string_view(source).substr(0, first)).has_value());
    for (std::size_t second = 0; second <= 70; ++second) {
      const std::string_view secret = std::string_view(source).substr(second, second);
      ASSERT_TRUE(store.set(kReference, secret).has_value());
      const auto got = store.get(kReference);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), secret.size()) << first << " then " << second << " bytes";
      CASE_ASSERT_SECRET_EQ(*got, secret) << first << " then " << second << " bytes";
    }
  }
}

TEST(EncryptedFallbackStore, ReferencesAreExactText) {
  EncryptedFallbackStore store(0x11);
  ASSERT_TRUE(store.set(kReference, "shpat_exactness").has_value());
  for (const std::string_view other :
       {"ENCFILE:shopify/token", "encfile:Shopify/token", " encfile:shopify/token",
        "encfile:shopify/token ", "encfile:shopify/toke", ""}) {
    const auto got = store.get(other);
    ASSERT_FALSE(got.has_value()) << '"' << other << '"';
    EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing);
  }
}

// Small stores are searched entry by entry and larger ones through the hash, so the store grows
// past the point where one gives way to the other, and every entry stays exact on both sides.
TEST(EncryptedFallbackStore, LookupsStayExactAsTheStoreGrows) {
  EncryptedFallbackStore store(0x77);
  const auto reference = [](int entry) { return "encfile:entry/" + std::to_string(entry); };
  const auto secret = [](int entry) { return "shpat_entry_" + std::to_string(entry * 7919); };
  for (int size = 1; size <= 50; ++size) {
    ASSERT_TRUE(store.set(reference(size - 1), secret(size - 1)).has_value());
    for (int entry = 0; entry < size; ++entry) {
      const auto got = store.get(reference(entry));
      ASSERT_TRUE(got.has_value()) << "entry " << entry << " of " << size;
      CASE_ASSERT_SECRET_EQ(*got, secret(entry)) << "entry " << entry << " of " << size;
    }
    // A prefix, an extension, another case and a trailing blank name other references.
    for (const std::string& near : {std::string("encfile:entry/"), reference(size - 1) + "x",
                                    std::string("ENCFILE:entry/0"), reference(0) + " "}) {
      const auto got = store.get(near);
      ASSERT_FALSE(got.has_value()) << '"' << near << "\" matched in a store of " << size;
      EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing);
    }
  }
}

// Copied, a store holds the same secrets as its source and each changes alone; moved, the new
// store holds them and the source is empty; assigned over, the old entries are gone.
TEST(EncryptedFallbackStore, CopiesAndMovesCarryEveryEntry) {
  constexpr std::string_view kShortSecret = "shpat_short";
  constexpr std::string_view kLongSecret = "shpat_long_enough_for_storage_of_its_own_0123456789";
  struct Row {
    std::string_view label;
    bool source_kept;
    EncryptedFallbackStore (*made)(EncryptedFallbackStore& source);
  };
  const Row rows[] = {
      {"copy construction", true,
       [](EncryptedFallbackStore& source) { return EncryptedFallbackStore(source); }},
      {"move construction", false,
       [](EncryptedFallbackStore& source) { return EncryptedFallbackStore(std::move(source)); }},
      {"copy assignment", true,
       [](EncryptedFallbackStore& source) {
         EncryptedFallbackStore target(0x42);
         EXPECT_TRUE(target.set("encfile:only/target", "shpat_target").has_value());
         EXPECT_TRUE(target.set("encfile:a", "shpat_target_a").has_value());
         target = source;
         return target;
       }},
      {"move assignment", false,
       [](EncryptedFallbackStore& source) {
         EncryptedFallbackStore target(0x42);
         EXPECT_TRUE(target.set("encfile:only/target", "shpat_target").has_value());
         EXPECT_TRUE(target.set("encfile:a", "shpat_target_a").has_value());
         target = std::move(source);
         return target;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EncryptedFallbackStore source(0x21);
    ASSERT_TRUE(source.set("encfile:a", kShortSecret).has_value());
    ASSERT_TRUE(source.set("encfile:b", kLongSecret).has_value());
    EncryptedFallbackStore made = row.made(source);
    CASE_EXPECT_SECRET_EQ(made.get("encfile:a").value_or(""), kShortSecret);
    CASE_EXPECT_SECRET_EQ(made.get("encfile:b").value_or(""), kLongSecret);
    EXPECT_FALSE(made.get("encfile:only/target").has_value()) << "an entry assigned over stayed";
    // The store made and its source do not share entries.
    ASSERT_TRUE(made.set("encfile:a", "shpat_changed").has_value());
    if (row.source_kept) {
      CASE_EXPECT_SECRET_EQ(source.get("encfile:a").value_or(""), kShortSecret);
      CASE_EXPECT_SECRET_EQ(source.get("encfile:b").value_or(""), kLongSecret);
    } else {
      for (const std::string_view reference : {"encfile:a", "encfile:b"}) {
        const auto got = source.get(reference);
        ASSERT_FALSE(got.has_value()) << reference << " stayed in the store moved from";
        EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing);
      }
    }
    // A store moved from or assigned over is still a store.
    ASSERT_TRUE(source.set("encfile:c", kLongSecret).has_value());
    CASE_EXPECT_SECRET_EQ(source.get("encfile:c").value_or(""), kLongSecret);
  }
}

// Assigned to itself, a store keeps its entries.
TEST(EncryptedFallbackStore, SelfAssignmentKeepsEveryEntry) {
  EncryptedFallbackStore store(0x5E);
  ASSERT_TRUE(store.set("encfile:a", "shpat_short").has_value());
  ASSERT_TRUE(store.set("encfile:b", std::string(100, 'q')).has_value());
  EncryptedFallbackStore& alias = store;
  store = alias;
  CASE_EXPECT_SECRET_EQ(store.get("encfile:a").value_or(""), "shpat_short");
  store = std::move(alias);
  CASE_EXPECT_SECRET_EQ(store.get("encfile:a").value_or(""), "shpat_short");
  CASE_EXPECT_SECRET_EQ(store.get("encfile:b").value_or(""), std::string(100, 'q'));
}

TEST(EncryptedFallbackStore, StoresWithDifferentKeysAreIndependent) {
  EncryptedFallbackStore first(0x01);
  const EncryptedFallbackStore second(0x02);
  ASSERT_TRUE(first.set(kReference, "shpat_onlyfirst").has_value());
  EXPECT_FALSE(second.get(kReference).has_value());
}

TEST(ScrambleText, KeyZeroLeavesBytesAsTheyAre) {
  const std::string secret = every_byte_value();
  CASE_EXPECT_SECRET_EQ(service::security::scramble_text(secret, 0), secret);
}

TEST(ScrambleText, XorsEveryByteWithTheKey) {
  const std::string secret = every_byte_value();
  for (int key = 1; key < 256; ++key) {
    const std::string scrambled =
        service::security::scramble_text(secret, static_cast<std::uint8_t>(key));
    ASSERT_EQ(scrambled.size(), secret.size());
    for (std::size_t i = 0; i < secret.size(); ++i) {
      const auto expected =
          static_cast<unsigned char>(static_cast<unsigned>(i) ^ static_cast<unsigned>(key));
      ASSERT_EQ(static_cast<unsigned char>(scrambled[i]), expected)
          << "key " << key << " byte " << i;
    }
    CASE_EXPECT_SECRET_EQ(
        service::security::unscramble_text(scrambled, static_cast<std::uint8_t>(key)), secret)
        << "key " << key;
  }
}

TEST(EncryptedFallbackStoreProperty, RandomSecretsRoundTripUnderEveryKey) {
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  for (int key = 0; key < 256; ++key) {
    const auto byte_key = static_cast<std::uint8_t>(key);
    EncryptedFallbackStore store(byte_key);
    for (int round = 0; round < 8; ++round) {
      const std::size_t length = random.size_between(0, 4096);
      const std::string secret = round % 2 == 0 ? random.utf8(length) : random.bytes(length);
      const std::string reference = "encfile:" + random.utf8(random.size_between(0, 16));
      ASSERT_TRUE(store.set(reference, secret).has_value()) << "key " << key;
      const auto got = store.get(reference);
      ASSERT_TRUE(got.has_value()) << "key " << key << " round " << round;
      CASE_ASSERT_SECRET_EQ(*got, secret)
          << "key " << key << " round " << round << ": a " << length << "-byte secret";
      const std::string scrambled = service::security::scramble_text(secret, byte_key);
      CASE_ASSERT_SECRET_EQ(service::security::unscramble_text(scrambled, byte_key), secret)
          << "key " << key << " round " << round;
    }
  }
}

}  // namespace
