// What EncryptedFallbackStore keeps in memory, seen through this program's own operator new: while
// a scan is armed, every block allocated is recorded until it is freed, and the blocks still held
// are searched for the secret's bytes. The store's nodes and strings all live in such blocks, so
// the scrambled form must be found there and, under any key but 0, the plain secret must not.
// Blocks freed while a scan is armed are searched too: the fallback file must free only wiped
// storage. A program of its own: the replaced operator new serves everything linked into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "appending_read.hpp"
#include "fallback_file/fallback_file.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "text/base64.hpp"

namespace {

struct Block {
  const char* address;
  std::size_t size;
};

// Static storage: the record of allocations allocates nothing itself.
constexpr std::size_t kMaxBlocks = 4096;
std::array<Block, kMaxBlocks> blocks{};
std::size_t block_count = 0;
bool recording = false;
bool overflowed = false;
// Bytes that no block may hold when it is freed, and whether one did.
std::string_view watched_bytes;
bool freed_holding = false;

void record(const void* address, std::size_t size) noexcept {
  if (!recording) {
    return;
  }
  if (block_count == kMaxBlocks) {
    overflowed = true;
    return;
  }
  blocks[block_count++] = {static_cast<const char*>(address), size};
}

void forget(const void* address) noexcept {
  for (std::size_t i = 0; i < block_count; ++i) {
    if (blocks[i].address == address) {
      if (!watched_bytes.empty() &&
          std::string_view(blocks[i].address, blocks[i].size).contains(watched_bytes)) {
        freed_holding = true;
      }
      blocks[i] = blocks[--block_count];
      return;
    }
  }
}

// Records the blocks allocated from its start to its end, and forgets them as they are freed.
class Scan {
 public:
  // `freed` is what no block freed meanwhile may hold (none when empty).
  explicit Scan(std::string_view freed = {}) noexcept {
    block_count = 0;
    overflowed = false;
    watched_bytes = freed;
    freed_holding = false;
    recording = true;
  }
  ~Scan() {
    recording = false;
    watched_bytes = {};
  }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  Scan(Scan&&) = delete;
  Scan& operator=(Scan&&) = delete;

  // True when a block allocated since the start and not freed holds `bytes`.
  [[nodiscard]] static bool held(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < block_count; ++i) {
      if (std::string_view(blocks[i].address, blocks[i].size).contains(bytes)) {
        return true;
      }
    }
    return false;
  }

  // The size of the smallest block allocated since the start and not freed that holds `bytes`,
  // or 0 when none does.
  [[nodiscard]] static std::size_t smallest_holding(std::string_view bytes) noexcept {
    std::size_t smallest = 0;
    for (std::size_t i = 0; i < block_count; ++i) {
      if ((smallest == 0 || blocks[i].size < smallest) &&
          std::string_view(blocks[i].address, blocks[i].size).contains(bytes)) {
        smallest = blocks[i].size;
      }
    }
    return smallest;
  }
};

}  // namespace

// The replacements take their memory from malloc and give it back with free; GCC, seeing a
// new-expression's block reach free once it inlines them, takes the pair for a mismatch.
// MinGW-w64's GCC 12 also takes malloc's result, tested against null before it is used, for one
// that may be uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

void* operator new(std::size_t size) {
  void* address = std::malloc(size == 0 ? 1 : size);  // NOLINT: the allocator itself
  if (address == nullptr) {
    throw std::bad_alloc();
  }
  record(address, size);
  return address;
}

void operator delete(void* address) noexcept {
  forget(address);
  std::free(address);  // NOLINT: the allocator itself
}

void operator delete(void* address, std::size_t /*size*/) noexcept { operator delete(address); }

#pragma GCC diagnostic pop

namespace {

using service::security::EncryptedFallbackStore;

// Stand-ins that are no one's: one that fits in a string's own storage, one that does not. A block
// from malloc may hold what an earlier use left, which varies from run to run (addresses, the
// allocator's random key): the searches below find 9 given bytes there by chance with less than
// 1e-16 (65,536 places, each 256^-9), and 40 with less than 1e-90.
constexpr std::string_view kShort = "sk_Q7vXz2";
constexpr std::string_view kLong = "sk_live_Q7vXzTk9wJ242kP9wJ242Lr2HqNf93xob";
constexpr std::string_view kReference = "encfile:app/token";
// The replacing secrets, of no stored form's bytes: far longer than either secret, as long as it
// and far shorter.
constexpr std::string_view kFiller =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRS";

// `secret` XORed with `key`, on the stack, where no scan looks.
struct Scrambled {
  std::array<char, 64> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), size}; }
};

Scrambled scrambled(std::string_view secret, std::uint8_t key) {
  Scrambled out;
  for (const char c : secret) {
    out.bytes.at(out.size++) = static_cast<char>(static_cast<unsigned char>(c) ^ key);
  }
  return out;
}

TEST(EncryptedFallbackStoreMemory, HoldsEachSecretScrambledWithItsKeyOnly) {
  for (const std::uint8_t key : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x5A},
                                 std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(testing::Message() << "key " << static_cast<int>(key));
    // The first secret, then another in its place.
    for (const auto& [first, second] : {std::pair(kShort, kLong), std::pair(kLong, kShort)}) {
      const Scan scan;
      EncryptedFallbackStore store(key);
      ASSERT_TRUE(store.set(kReference, first).has_value());
      ASSERT_FALSE(overflowed);
      // Key 0 leaves the bytes as they are: there the scan must find the plain secret, which
      // shows that it sees the store's memory at all.
      EXPECT_TRUE(Scan::held(scrambled(first, key).view()))
          << "the store does not hold the secret XORed with its key";
      if (key != 0) {
        EXPECT_FALSE(Scan::held(first)) << "the store holds the secret in the clear";
      }
      ASSERT_TRUE(store.set(kReference, second).has_value());
      EXPECT_TRUE(Scan::held(scrambled(second, key).view()))
          << "the replacing secret is not held XORed with the key";
      if (key != 0) {
        EXPECT_FALSE(Scan::held(second)) << "the replacing secret is held in the clear";
      }
    }
  }
}

// A secret's stored form (new or replacing a shorter one), get's copy of the secret and
// scramble_text's result each take a block of the size a string of that length gets when it is
// built at that size. Grown from empty instead, a string of 16 to 29 bytes would double its
// 15-byte inline buffer, and the secret would sit in a block twice its size.
TEST(EncryptedFallbackStoreMemory, KeepsEachSecretInABlockOfItsOwnSize) {
  constexpr std::uint8_t kKey = 0x5A;
  for (std::size_t size = 1; size <= 200; ++size) {
    SCOPED_TRACE(testing::Message() << "a secret of " << size << " bytes");
    // Made before any scan, so that no scan finds these copies.
    std::string secret(size, '\0');
    std::string stored(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      secret[i] = static_cast<char>('a' + i % 26);
      stored[i] = static_cast<char>(static_cast<unsigned char>(secret[i]) ^ kKey);
    }
    std::size_t own = 0;
    {
      const Scan scan;
      const std::string built(stored.data(), stored.size());
      own = Scan::smallest_holding(built);
    }
    if (own == 0) {
      continue;  // short enough to live inside the string itself
    }
    EncryptedFallbackStore store(kKey);
    {
      const Scan scan;
      ASSERT_TRUE(store.set(kReference, secret).has_value());
      ASSERT_FALSE(overflowed);
      EXPECT_EQ(Scan::smallest_holding(stored), own) << "the size of the stored form's block";
    }
    {
      const Scan scan;
      const auto got = store.get(kReference);
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(overflowed);
      EXPECT_EQ(Scan::smallest_holding(secret), own) << "the size of get's result's block";
    }
    {
      // A secret that outgrows the storage of the one it replaces gets a block of its own size.
      EncryptedFallbackStore grown(kKey);
      ASSERT_TRUE(grown.set(kReference, "x").has_value());
      const Scan scan;
      ASSERT_TRUE(grown.set(kReference, secret).has_value());
      ASSERT_FALSE(overflowed);
      EXPECT_EQ(Scan::smallest_holding(stored), own) << "the size of a replacing form's block";
    }
    {
      const Scan scan;
      const std::string text = service::security::scramble_text(secret, kKey);
      ASSERT_FALSE(overflowed);
      EXPECT_EQ(Scan::smallest_holding(stored), own) << "the size of scramble_text's block";
    }
  }
}

// What the store lets go holds nothing of a stored form when it is freed, and nothing of a
// replaced form stays in what it keeps: the storage of a replaced secret, the entries of a store
// dropped, moved from or assigned over. A short form lives inside its entry's node, a long one in
// a block of its own; both are followed. Under key 0 the stored form is the secret itself.
TEST(EncryptedFallbackStoreMemory, WipesEveryStoredFormItLetsGo) {
  using Store = EncryptedFallbackStore;
  struct Row {
    std::string_view label;
    // Lets the secret's form go, given a store that holds it under kReference beside another
    // entry; returns what may still be held of the form afterwards, which must not be.
    std::string_view (*let_go)(std::optional<Store>& store, std::string_view form);
  };
  const Row rows[] = {
      {"replaced by a longer secret",
       [](std::optional<Store>& store, std::string_view form) {
         EXPECT_TRUE(store->set(kReference, kFiller).has_value());
         return form;
       }},
      {"replaced by one as long",
       [](std::optional<Store>& store, std::string_view form) {
         EXPECT_TRUE(store->set(kReference, kFiller.substr(0, form.size())).has_value());
         return form;
       }},
      // The new form and its terminator cover the old one's first bytes, not the rest.
      {"replaced by a shorter secret",
       [](std::optional<Store>& store, std::string_view form) {
         EXPECT_TRUE(store->set(kReference, kFiller.substr(0, 2)).has_value());
         return form.substr(3);
       }},
      {"dropped",
       [](std::optional<Store>& store, std::string_view form) {
         store.reset();
         return form;
       }},
      {"moved from, both dropped",
       [](std::optional<Store>& store, std::string_view form) {
         {
           // A get would copy the secret out: under key 0 that copy is the form itself.
           const Store moved(std::move(*store));
         }
         store.reset();
         return form;
       }},
      {"moved from by assignment, both dropped",
       [](std::optional<Store>& store, std::string_view form) {
         {
           Store target(0x22);
           EXPECT_TRUE(target.set("encfile:target", kFiller).has_value());
           target = std::move(*store);
         }
         store.reset();
         return form;
       }},
      {"assigned over by a move",
       [](std::optional<Store>& store, std::string_view form) {
         Store source(0x22);
         EXPECT_TRUE(source.set("encfile:source", kFiller).has_value());
         *store = std::move(source);
         return form;
       }},
      {"assigned over by a copy",
       [](std::optional<Store>& store, std::string_view form) {
         Store source(0x22);
         EXPECT_TRUE(source.set(kReference, kFiller.substr(0, form.size())).has_value());
         *store = source;
         return form;
       }},
  };
  for (const std::uint8_t key : {std::uint8_t{0x00}, std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
    for (const std::string_view secret : {kShort, kLong}) {
      const Scrambled form = scrambled(secret, key);
      for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.label << ", a " << secret.size()
                                        << "-byte secret, key " << static_cast<int>(key));
        // A freed block may not hold the form from its second byte on either: a string cleared
        // rather than wiped has lost only its first byte, to the terminator.
        const Scan scan(form.view().substr(1));
        {
          std::optional<Store> store(std::in_place, key);
          ASSERT_TRUE(store->set("encfile:other", kFiller.substr(0, 20)).has_value());
          ASSERT_TRUE(store->set(kReference, secret).has_value());
          // The scan sees the stored form where the store keeps it.
          ASSERT_TRUE(Scan::held(form.view())) << "the stored form is not where the scan looks";
          const std::string_view left = row.let_go(store, form.view());
          EXPECT_FALSE(Scan::held(left)) << "what the store keeps holds the form it let go";
        }
        EXPECT_FALSE(freed_holding) << "a block the store freed held a stored form";
        ASSERT_FALSE(overflowed);
      }
    }
  }
}

// A shorter secret written over a stored form leaves every byte of the old form past the new one
// zero, up to the old form's last: a wipe one byte short would leave the old form's final byte,
// which no search for a run of the old form's bytes sees.
TEST(EncryptedFallbackStoreMemory, ZeroesTheWholeTailOfAFormReplacedByAShorterOne) {
  constexpr std::string_view kShorter = kFiller.substr(0, 2);
  for (const std::uint8_t key : {std::uint8_t{0x00}, std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
    for (const std::string_view secret : {kShort, kLong}) {
      SCOPED_TRACE(testing::Message()
                   << "a " << secret.size() << "-byte secret, key " << static_cast<int>(key));
      // The new form, its terminator, and zeros to the end of the old form, on the stack.
      Scrambled wiped = scrambled(kShorter, key);
      wiped.size = secret.size();
      const Scan scan;
      EncryptedFallbackStore store(key);
      ASSERT_TRUE(store.set("encfile:other", kFiller.substr(0, 20)).has_value());
      ASSERT_TRUE(store.set(kReference, secret).has_value());
      ASSERT_TRUE(store.set(kReference, kShorter).has_value());
      ASSERT_FALSE(overflowed);
      EXPECT_TRUE(Scan::held(wiped.view()))
          << "the old form's bytes past the new one are not all zero";
    }
  }
}

// Every buffer the fallback file held a plain secret in is wiped before it is freed: the decoded
// entries, the vector's old storage when it grows (a short secret lives in the entry itself), a
// replaced secret and a removed entry.
TEST(FallbackFileMemory, FreesOnlyWipedStorage) {
  for (const std::string_view secret : {kShort, kLong}) {
    SCOPED_TRACE(secret.size());
    std::string encoded(service::security::detail::base64_encoded_size(secret.size()), '\0');
    service::security::detail::base64_encode(secret, encoded.data());
    const std::string text = "service-fallback-file 1\nencfile:a\t" + encoded + "\n";
    {
      const Scan scan(secret);
      {
        auto file = service::security::FallbackFile::parse(text, "memory");
        ASSERT_TRUE(file.has_value()) << file.error();
        for (int entry = 0; entry < 8; ++entry) {
          ASSERT_TRUE(file->set("encfile:grow" + std::to_string(entry), secret).has_value());
        }
        // A longer secret in its place needs new storage: the old one is freed.
        ASSERT_TRUE(file->set("encfile:a", std::string(2 * kLong.size(), 'r')).has_value());
        ASSERT_TRUE(file->set("encfile:a", "replaced").has_value());
        EXPECT_TRUE(file->remove("encfile:grow0"));
        EXPECT_FALSE(freed_holding) << "a block freed while the file lived held a secret";
        // Moved whole, the file leaves nothing behind in the one it came from.
        service::security::FallbackFile moved = std::move(*file);
        EXPECT_EQ(moved.size(), 8U);
      }
      EXPECT_FALSE(freed_holding) << "a block freed with the file held a secret";
      ASSERT_FALSE(overflowed);
    }
  }
}

std::string base64_of(std::string_view secret) {
  std::string encoded(service::security::detail::base64_encoded_size(secret.size()), '\0');
  service::security::detail::base64_encode(secret, encoded.data());
  return encoded;
}

// The entries "encfile:n<i>" for i from `first`, `count` of them, each with the secret "x".
std::string other_entries(std::size_t first, std::size_t count) {
  std::string text;
  for (std::size_t i = first; i < first + count; ++i) {
    text += "encfile:n" + std::to_string(i) + "\teA==\n";
  }
  return text;
}

// The file's text is read into a buffer sized by the file's status; when the file holds more
// than that (it grew, or its status says 0 as procfs does), the buffer moves to larger storage,
// and the storage it leaves held the secret's base64.
TEST(FallbackFileMemory, AReadThatOutgrowsItsBufferFreesOnlyWipedStorage) {
  const std::string encoded = base64_of(kLong);
  const std::string text =
      "service-fallback-file 1\nencfile:a\t" + encoded + "\n" + other_entries(0, 40);
  struct Row {
    std::string_view label;
    std::string at_open;
    std::string appended;
  };
  const Row rows[] = {
      {"grows while read", text, other_entries(40, 200)},
      {"size 0 when opened", "", text},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const service::tests::TempFile file(row.at_open);
    ASSERT_TRUE(file.made()) << "cannot make " << file.path();
    EncryptedFallbackStore store(0x3C);
    const service::tests::AppendingRead read(file.path(), row.appended);
    {
      const Scan scan(encoded);
      const auto loaded = service::security::load_fallback_file_at(file.path(), store);
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(*loaded, row.at_open.empty() ? 41U : 241U);
      EXPECT_FALSE(freed_holding) << "the read freed a buffer that held the file's text";
    }
    ASSERT_TRUE(read.appended()) << "the file did not grow under the read";
    EXPECT_TRUE(store.get("encfile:a") == kLong) << "the entry read first was not loaded";
  }
}

// The format check takes each reference into a string of its own; a reference may be a secret
// typed in the wrong place, so that string is wiped too, whether the text is taken or not.
TEST(FallbackFileMemory, TheReferenceCheckFreesOnlyWipedStorage) {
  // Longer than a string holds in itself, so that it lives in a block of its own.
  constexpr std::string_view kMisplaced = "ghp_Misplaced7TokenLongerThanAShortString";
  const std::string as_reference = "encfile:" + std::string(kMisplaced);
  struct Row {
    std::string_view label;
    std::string text;
    bool taken;
  };
  const Row rows[] = {
      {"the last reference of a sound text",
       "service-fallback-file 1\nencfile:a\teA==\n" + as_reference + "\teA==\n", true},
      {"a refused reference",
       "service-fallback-file 1\nencfile:a\teA==\n" + std::string(kMisplaced) + "\teA==\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Scan scan(kMisplaced);
    {
      const auto file = service::security::FallbackFile::parse(row.text, "memory");
      EXPECT_EQ(file.has_value(), row.taken);
    }
    EncryptedFallbackStore store(0x3D);
    if (!row.taken) {
      EXPECT_FALSE(service::security::load_fallback_file(row.text, "memory", store).has_value());
    }
    {
      service::security::FallbackFile file;
      EXPECT_EQ(file.set(row.taken ? std::string_view(as_reference) : kMisplaced, "x").has_value(),
                row.taken);
    }
    EXPECT_FALSE(freed_holding) << "a block that held the reference was freed unwiped";
    ASSERT_FALSE(overflowed);
  }
}

// Removing an entry moves each later one into the place before it: the entry moved over gives up
// its storage, which libc++'s string frees there and then (libstdc++'s hands it on).
TEST(FallbackFileMemory, MovingAnEntryOverAnotherFreesOnlyWipedStorage) {
  constexpr std::string_view kOther = "xoxb-93NfLr2HqQ7vXzTk9wJ242kP9wJ242Lr2";
  for (const std::string_view removed : {"encfile:first", "encfile:second"}) {
    SCOPED_TRACE(removed);
    const Scan scan(kLong);
    {
      service::security::FallbackFile file;
      ASSERT_TRUE(file.set("encfile:first", kLong).has_value());
      ASSERT_TRUE(file.set("encfile:second", kLong).has_value());
      for (int entry = 0; entry < 4; ++entry) {
        ASSERT_TRUE(file.set("encfile:other" + std::to_string(entry), kOther).has_value());
      }
      EXPECT_TRUE(file.remove(removed));
      EXPECT_FALSE(freed_holding) << "an entry moved over another freed its secret unwiped";
      EXPECT_EQ(file.size(), 5U);
    }
    EXPECT_FALSE(freed_holding) << "a block freed with the file held a secret";
    ASSERT_FALSE(overflowed);
  }
}

// Whether the stack below the caller's frame holds `bytes`: a frame this large, made right after
// a call returns, lies where that call's frames were. Its bytes are read without being written
// first, on purpose; the empty asm tells the compiler that they may be anything.
[[gnu::noinline]] bool stack_below_holds(std::string_view bytes) noexcept {
  std::array<char, 64 * 1024> frame;  // NOLINT: left as the returned calls left it
  __asm__ volatile("" : : "r"(frame.data()) : "memory");
  return std::string_view(frame.data(), frame.size()).contains(bytes);
}

// Leaves `bytes` in a frame of its own, as a call that does not wipe its buffer would.
[[gnu::noinline]] void leave_on_stack(std::string_view bytes) noexcept {
  std::array<char, 256> frame{};
  std::ranges::copy(bytes, frame.begin());
  __asm__ volatile("" : : "r"(frame.data()) : "memory");
}

// A small text's secrets are decoded into a buffer on the stack, which parse and load wipe
// before they return. The secret is longer than any string's inline buffer, so that no string on
// the stack could hold it whole.
TEST(FallbackFileMemory, LeavesNoDecodedSecretOnTheStack) {
  // Another secret than the one checked, so that what the probe's own check leaves is not found
  // below.
  leave_on_stack("sk_probe_Hq4vXw8Tz2Lm6Nc0Rb9Ys3Kd7Jf5Pg1");
  if (!stack_below_holds("sk_probe_Hq4vXw8Tz2Lm6Nc0Rb9Ys3Kd7Jf5Pg1")) {
    GTEST_SKIP() << "a returned call's frame is not where the next call's is in this build "
                    "(AddressSanitizer's detect_stack_use_after_return keeps frames apart)";
  }
  constexpr std::string_view kSecret = "sk_live_stack_Q7vXzTk9wJ242kP9wJ242Lr2Hq";
  std::string encoded(service::security::detail::base64_encoded_size(kSecret.size()), '\0');
  service::security::detail::base64_encode(kSecret, encoded.data());
  const std::string text = "service-fallback-file 1\nencfile:a\t" + encoded + "\n";
  {
    const auto file = service::security::FallbackFile::parse(text, "memory");
    const bool left = stack_below_holds(kSecret);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_FALSE(left) << "parse left a decoded secret on the stack";
  }
  {
    EncryptedFallbackStore store(0x5A);
    const auto loaded = service::security::load_fallback_file(text, "memory", store);
    const bool left = stack_below_holds(kSecret);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(left) << "load_fallback_file left a decoded secret on the stack";
  }
}

}  // namespace
