// The whole credential_config_tests run as a process, against a process that starts GoogleTest
// with no tests, so the difference is what the four cases cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace {

// Runs `path` with its output discarded; false if it could not start or did not exit 0.
bool run_quietly(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::array<char*, 2> argv{const_cast<char*>(path), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, path, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void run_process(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    if (!run_quietly(path)) {
      state.SkipWithError("the process failed");
      break;
    }
  }
}

void BM_ProcessCredentialConfigTests(benchmark::State& state) {
  run_process(state, SERVICE_CREDENTIAL_CONFIG_TESTS);
}
void BM_ProcessEmptyGoogleTest(benchmark::State& state) {
  run_process(state, SERVICE_EMPTY_GOOGLETEST);
}
BENCHMARK(BM_ProcessEmptyGoogleTest)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCredentialConfigTests)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
