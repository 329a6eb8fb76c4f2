#include "case_registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service::tests {
namespace {

class RegisteredCase final : public ::testing::Test {
 public:
  explicit RegisteredCase(const CaseRow& row) : row_(row) {}

  void TestBody() override {
    if (row_.ignored) {
      GTEST_SKIP() << row_.ignore_message.value_or("ignored");
    }
    if (row_.build_without_running) {
      GTEST_SKIP() << "built, not run";
    }
    row_.body();
  }

 private:
  const CaseRow& row_;
};

}  // namespace

void register_cases(std::string_view suite, std::span<const CaseRow> rows) {
  const std::string suite_name(suite);
  for (const CaseRow& row : rows) {
    // GoogleTest copies the names and the file into its own records.
    const std::string name(row.name);
    const std::string file(row.source_file);
    ::testing::RegisterTest(suite_name.c_str(), name.c_str(), nullptr, nullptr, file.c_str(),
                            static_cast<int>(row.start_line),
                            [&row]() -> ::testing::Test* { return new RegisteredCase(row); });
  }
}

int run_cases(std::string_view suite, std::span<const CaseRow> rows, int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  register_cases(suite, rows);
  return RUN_ALL_TESTS();
}

}  // namespace service::tests
