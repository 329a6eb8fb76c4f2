#pragma once

// A private folder for one test's files (POSIX), removed with everything in it at the end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace service::tests {

// Whether every account may search `folder` and each folder above it: what a test that runs
// something as another account needs of the folder it works in.
[[nodiscard]] inline bool every_account_reaches(const std::filesystem::path& folder) {
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
    if (at == at.parent_path()) {
      return true;
    }
  }
}

// Where a test that acts as another account makes its folder: the temp folder when every account
// reaches it, else /var/tmp or /dev/shm; the temp folder still when none is, for the test to find
// and say so. A home of mode 0700, or a temp folder set inside one, keeps every other account out.
[[nodiscard]] inline std::filesystem::path base_every_account_reaches() {
  std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (const std::filesystem::path& base :
       {temp, std::filesystem::path("/var/tmp"), std::filesystem::path("/dev/shm")}) {
    if (every_account_reaches(base)) {
      return base;
    }
  }
  return temp;
}

class ScratchFolder {
 public:
  enum class Reach { this_account, every_account };

  // Made with mode 0700 under the temp folder, or, for Reach::every_account, under a folder every
  // account may search, for a test that gives its folder a wider mode and acts as another account.
  explicit ScratchFolder(Reach reach = Reach::this_account) {
    const std::filesystem::path base = reach == Reach::every_account
                                           ? base_every_account_reaches()
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "service-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] bool made() const { return !path_.empty(); }

  // A shell program at `name` in the folder, made executable.
  [[nodiscard]] std::string program(const std::string& name, const std::string& body) const {
    std::string path = file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  std::string path_;
};

[[nodiscard]] inline std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[nodiscard]] inline mode_t mode_of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
  }
  return status.st_mode & 07777;
}

}  // namespace service::tests
