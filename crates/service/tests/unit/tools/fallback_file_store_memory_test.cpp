// What the fallback file store frees on the sealing path, seen through this program's own
// operator delete: while a watch is armed, every block freed is searched for the secret and for
// its base64, the form it has in the serialized text that is sealed. A set, a replace and a
// remove must free only wiped storage, the serialized text included once it is sealed and read
// back. A program of its own: the replaced operators serve everything linked into it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "fallback_file/fallback_file.hpp"
#include "scratch_folder.hpp"
#include "text/base64.hpp"
#include "tools/fallback_file_store.hpp"
#include "tools/file_replace.hpp"
#include "tools/service_secret.hpp"

namespace {

// Static storage: watching allocates nothing itself.
std::array<std::string_view, 2> watched{};
bool watching = false;
bool freed_holding = false;

// Blocks are found by their size, which operator new puts before each one.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void check(const void* block) noexcept {
  if (!watching || block == nullptr) {
    return;
  }
  const char* start = static_cast<const char*>(block);
  std::size_t size = 0;
  std::memcpy(&size, start - kHeader, sizeof(size));
  const std::string_view bytes(start, size);
  for (const auto bytes_watched : watched) {
    if (!bytes_watched.empty() && bytes.contains(bytes_watched)) {
      freed_holding = true;
    }
  }
}

class Watch {
 public:
  Watch(std::string_view secret, std::string_view encoded) noexcept {
    watched = {secret, encoded};
    freed_holding = false;
    watching = true;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    watching = false;
    watched = {};
  }
};

}  // namespace

// The replacements take their memory from malloc and give it back with free; GCC, seeing a
// new-expression's block reach free once it inlines them, takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  char* block = static_cast<char*>(std::malloc(size + kHeader));  // NOLINT: the allocator itself
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  std::memcpy(block, &size, sizeof(size));
  return block + kHeader;
}

void operator delete(void* address) noexcept {
  if (address == nullptr) {
    return;
  }
  check(address);
  std::free(static_cast<char*>(address) - kHeader);  // NOLINT: the allocator itself
}

void operator delete(void* address, std::size_t /*size*/) noexcept { operator delete(address); }

#pragma GCC diagnostic pop

namespace {

using service::tools::SealError;
using service::tools::SecretBuffer;

// "Seals" by writing the plain text as it is, and reads it back without a copy of its own, so that
// whatever the scan finds was the store's.
class PlainSealer final : public service::tools::FileSealer {
 public:
  std::expected<void, SealError> unseal(std::string_view path, SecretBuffer& plain) override {
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(SealError{.not_found = errno == ENOENT, .message = "cannot open"});
    }
    ssize_t got = 0;
    while ((got = ::read(fd, plain.data() + plain.size(), plain.capacity() - plain.size())) > 0) {
      plain.resize(plain.size() + static_cast<std::size_t>(got));
    }
    ::close(fd);
    return {};
  }

  std::expected<void, SealError> seal(std::string_view plain, std::string_view /*path*/,
                                      std::string_view temp_path) override {
    if (auto written = service::tools::write_temp_file(temp_path, plain); !written) {
      return std::unexpected(SealError{.message = written.error()});
    }
    return {};
  }
};

// 40 bytes: what earlier uses left in a freed block, which varies from run to run, holds them by
// chance with less than 1e-90.
constexpr std::string_view kSecret = "sk_live_Q7vXzTk9wJ242kP9wJ242Lr2HqNf93xob";
constexpr std::string_view kOther = "xoxb-93NfLr2HqQ7vXzTk9wJ242kP9wJ242Lr2";

std::string base64_of(std::string_view secret) {
  std::string encoded(service::security::detail::base64_encoded_size(secret.size()), '\0');
  service::security::detail::base64_encode(secret, encoded.data());
  return encoded;
}

TEST(FallbackFileStoreMemory, TheSealingPathFreesOnlyWipedStorage) {
  const service::tests::ScratchFolder folder;
  ASSERT_TRUE(folder.made());
  PlainSealer sealer;
  service::tools::FallbackFileStore store(folder.file("service.cred"), sealer);
  for (const std::string_view secret : {kSecret, kOther}) {
    SCOPED_TRACE(secret.size());
    const std::string encoded = base64_of(secret);
    {
      const Watch watch(secret, encoded);
      ASSERT_TRUE(store.set("encfile:a", secret).has_value());
      EXPECT_FALSE(freed_holding) << "a set freed a block that held the secret or its base64";
    }
    {
      // Replaced and then removed: each change serializes the file again.
      ASSERT_TRUE(store.set("encfile:b", "x").has_value());
      const Watch watch(secret, encoded);
      ASSERT_TRUE(store.set("encfile:b", "y").has_value());
      ASSERT_TRUE(store.remove("encfile:b").has_value());
      EXPECT_FALSE(freed_holding) << "a change freed a block that held the secret or its base64";
    }
    ASSERT_TRUE(store.remove("encfile:a").has_value());
  }
}

// A store whose set does not say what it did, as Credential Manager's: the adapter reads the
// reference first to tell added from replaced, and that read is the old secret, which it must
// wipe before it lets it go.
class SilentStore {
 public:
  [[nodiscard]] std::expected<std::string, service::security::SecretStoreError> get(
      std::string_view /*reference*/) const {
    return std::string(kOther);
  }
  [[nodiscard]] std::expected<void, service::security::SecretStoreError> set(
      std::string_view /*reference*/, std::string_view /*secret*/) {
    ++sets;
    return {};
  }
  [[nodiscard]] std::expected<void, service::security::SecretStoreError> remove(
      std::string_view /*reference*/) {
    return {};
  }
  int sets = 0;
};

TEST(ProvisioningAdapterMemory, TheSecretReadBeforeASetIsWipedBeforeItIsFreed) {
  SilentStore store;
  service::tools::ProvisioningAdapter<SilentStore> adapter(store);
  const std::string encoded = base64_of(kOther);
  const Watch watch(kOther, encoded);
  const auto set = adapter.set("wincred:a", kSecret);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, service::tools::SetOutcome::kReplaced);
  EXPECT_EQ(store.sets, 1);
  EXPECT_FALSE(freed_holding) << "the old secret the adapter read was freed without a wipe";
}

}  // namespace
