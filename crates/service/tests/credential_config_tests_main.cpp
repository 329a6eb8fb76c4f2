#include "credential_config_tests.hpp"

int main(int argc, char** argv) {
  return service::tests::run_cases(service::tests::kCredentialConfigSuite,
                                   service::tests::credential_config_cases(), argc, argv);
}
