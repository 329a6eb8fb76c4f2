// A table that exercises what the suite's own table does not: an ignored row, a row that is built
// but not run, and a failing row whose failure must become the process exit status.

#include <array>
#include <string_view>

#include "case_assertions.hpp"
#include "case_registry.hpp"
#include "registry_fixture_source.hpp"

namespace {

void a_passes() {}

constexpr bool kRowRuns = false;  // a row that runs when it must not fails on this

void b_ignored() { CASE_ASSERT(kRowRuns); }

void c_built_only() { CASE_ASSERT(kRowRuns); }

void d_fails() { CASE_ASSERT(1 + 1 == 3); }

constexpr service::tests::SourceText kSource{
    .path = service::tests::embedded::registry_fixture_path,
    .text = service::tests::embedded::registry_fixture_text,
};

constexpr service::tests::CaseRow ignored(service::tests::CaseRow row, std::string_view why) {
  row.ignored = true;
  row.ignore_message = why;
  return row;
}

constexpr service::tests::CaseRow built_only(service::tests::CaseRow row) {
  row.build_without_running = true;
  return row;
}

constexpr std::array kCases = {
    service::tests::integration_case(kSource, "a_passes", &a_passes),
    ignored(service::tests::integration_case(kSource, "b_ignored", &b_ignored),
            "waiting for the vendor sandbox"),
    built_only(service::tests::integration_case(kSource, "c_built_only", &c_built_only)),
    service::tests::integration_case(kSource, "d_fails", &d_fails),
};
static_assert(service::tests::is_valid_table(kCases));

}  // namespace

int main(int argc, char** argv) {
  return service::tests::run_cases("registry_fixture", kCases, argc, argv);
}
