#include "security/encrypted_fallback_store.hpp"

#include <cstddef>
#include <utility>

#include "security/wipe.hpp"
#include "security/xor_bytes.hpp"

namespace service::security {
namespace {

// Short secrets, the usual case, go through the inline loop and make no call.
void xor_any(char* out, const char* in, std::size_t size, std::uint8_t key) noexcept {
  if (size < detail::kXorBlock) {
    detail::xor_short(out, in, size, key);
  } else {
    detail::xor_bytes(out, in, size, key);
  }
}

// Makes `out` the scrambled form of `in`, in storage of its own when `out` has too little.
void xor_into(std::string& out, std::string_view in, std::uint8_t key) {
  // Every byte is written below, so the new bytes need no zero fill first. The size handed to the
  // callback is not used: GCC 12's library passes the grown capacity there, not in.size().
  out.resize_and_overwrite(in.size(), [in, key](char* data, std::size_t) noexcept {
    xor_any(data, in.data(), in.size(), key);
    return in.size();
  });
}

// Stores up to this many entries are searched key by key rather than through the hash: comparing
// a few short keys costs less than hashing the reference. libstdc++ does the same in find() for a
// key of the map's own type, but not for the lookup by view used here.
constexpr std::size_t kScanLimit = 20;

// The entry under `reference`, or end(), in the const and the mutable map alike.
template <typename Map>
auto find_entry(Map& entries, std::string_view reference) {
  if (entries.size() <= kScanLimit) {
    auto entry = entries.begin();
    while (entry != entries.end() && entry->first != reference) {
      ++entry;
    }
    return entry;
  }
  return entries.find(reference);
}

// Short secrets go a word at a time from `in` into a string zero-filled at its exact size: the
// string's constructor allocates the secret's size where growing an empty string would double its
// 15-byte inline buffer for 16 to 29 bytes, and the XOR reads the input, not bytes just copied
// into the output, whose reload would wait on the copy's stores.
bool is_short(std::string_view in) noexcept { return in.size() < detail::kXorBlock; }

// A new string that holds the scrambled form of `in`.
std::string scrambled_copy(std::string_view in, std::uint8_t key) {
  if (is_short(in)) {
    std::string out(in.size(), '\0');
    detail::xor_short(out.data(), in.data(), in.size(), key);
    return out;
  }
  std::string out;
  xor_into(out, in, key);
  return out;
}

// Makes `stored`, a stored form, the scrambled form of `in`, with nothing of the old form left in
// memory that the store holds or frees. A secret replaced by one of the same length, as a renewed
// token usually is, is rewritten where it lies; a shorter one is written over the old form, whose
// tail is wiped; a longer one than the storage holds gets storage of its own, and the old storage
// is wiped before it is freed.
void replace_scrambled(std::string& stored, std::string_view in, std::uint8_t key) {
  if (stored.size() == in.size()) {
    xor_any(stored.data(), in.data(), in.size(), key);
    return;
  }
  if (in.size() <= stored.capacity()) {
    if (in.size() < stored.size()) {
      detail::wipe(stored.data() + in.size(), stored.size() - in.size());
    }
    xor_into(stored, in, key);
    return;
  }
  std::string grown = scrambled_copy(in, key);
  detail::wipe(stored);
  stored.swap(grown);
}

}  // namespace

EncryptedFallbackStore::EncryptedFallbackStore(EncryptedFallbackStore&& other) noexcept
    : entries_(std::move(other.entries_)), key_(other.key_) {
  // The map hands its nodes over; should it ever copy instead, what stays behind is wiped.
  other.wipe_entries();
}

EncryptedFallbackStore& EncryptedFallbackStore::operator=(const EncryptedFallbackStore& other) {
  // Copied first, so that a copy that fails leaves this store as it was.
  auto copied = other.entries_;
  wipe_entries();
  entries_ = std::move(copied);
  key_ = other.key_;
  return *this;
}

EncryptedFallbackStore& EncryptedFallbackStore::operator=(EncryptedFallbackStore&& other) noexcept {
  if (this != &other) {
    wipe_entries();
    entries_ = std::move(other.entries_);
    key_ = other.key_;
    other.wipe_entries();
  }
  return *this;
}

EncryptedFallbackStore::~EncryptedFallbackStore() { wipe_entries(); }

void EncryptedFallbackStore::wipe_entries() noexcept {
  // A short stored form lives inside its node, which clear() frees, so each is wiped in place
  // first; the references are not secrets.
  for (auto& entry : entries_) {
    detail::wipe(entry.second);
  }
  entries_.clear();
}

std::string scramble_text(std::string_view secret, std::uint8_t key) {
  return scrambled_copy(secret, key);
}

std::string unscramble_text(std::string_view scrambled, std::uint8_t key) {
  // XOR with the same key is its own inverse.
  return scramble_text(scrambled, key);
}

std::expected<void, SecretStoreError> EncryptedFallbackStore::set(std::string_view reference,
                                                                  std::string_view secret) {
  if (const auto found = find_entry(entries_, reference); found != entries_.end()) {
    replace_scrambled(found->second, secret, key_);
    return {};
  }
  // Built in the node itself: a short stored form moved in from a temporary would leave a copy in
  // the temporary's inline buffer.
  if (is_short(secret)) {
    std::string& stored =
        entries_.try_emplace(std::string(reference), secret.size(), '\0').first->second;
    detail::xor_short(stored.data(), secret.data(), secret.size(), key_);
  } else {
    xor_into(entries_.try_emplace(std::string(reference)).first->second, secret, key_);
  }
  return {};
}

namespace {

// Out of line, so that the found path of get stays short.
[[gnu::cold, gnu::noinline]] std::expected<std::string, SecretStoreError> missing(
    std::string_view reference) {
  std::string message = "fallback secret not found: ";
  message.append(reference);
  return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, std::move(message)});
}

// The secret whose stored form is `stored`, built where get's result lives: one named result,
// returned on every path, needs no move into it. XOR with the same key is its own inverse.
std::expected<std::string, SecretStoreError> unscrambled(std::string_view stored,
                                                         std::uint8_t key) {
  const bool short_secret = is_short(stored);
  auto secret = short_secret ? std::expected<std::string, SecretStoreError>(std::in_place,
                                                                            stored.size(), '\0')
                             : std::expected<std::string, SecretStoreError>(std::in_place);
  if (short_secret) {
    detail::xor_short(secret->data(), stored.data(), stored.size(), key);
  } else {
    xor_into(*secret, stored, key);
  }
  return secret;
}

}  // namespace

std::expected<std::string, SecretStoreError> EncryptedFallbackStore::get(
    std::string_view reference) const {
  const auto found = find_entry(entries_, reference);
  if (found == entries_.end()) {
    return missing(reference);
  }
  return unscrambled(found->second, key_);
}

}  // namespace service::security
