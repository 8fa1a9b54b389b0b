#include "launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "base/process.hpp"
#include "desktop.hpp"
#include "env.hpp"

extern char** environ;

namespace shell {

bool launch_detached(const std::string& program, const std::string& argument) {
  return launch_detached(std::vector<std::string>{program, argument});
}

bool launch_detached(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  // Everything the children need is prepared before fork: after it, a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = child_environment();
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(result[0]);
    ::close(result[1]);
    return false;
  }
  if (child == 0) {
    // The intermediate child forks the program, watches its first two
    // seconds, says how they went and exits, so the program is adopted by
    // init and reaped there.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The program gets standard input, output and error, and nothing of
      // ours: not the listening socket, not a connection, not a file.
      server::process::close_descriptors_from(3);
      environ = envp.data();  // a pointer's assignment: safe after fork
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    char failed = grandchild < 0 ? 1 : 0;
    for (int waited = 0; grandchild > 0 && waited < 40; ++waited) {
      int status = 0;
      const pid_t done = ::waitpid(grandchild, &status, WNOHANG);
      if (done == grandchild) {
        failed = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        break;
      }
      const struct timespec pause = {0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
    [[maybe_unused]] const ssize_t said = ::write(result[1], &failed, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char failed = 1;
  ssize_t got = 0;
  do {
    got = ::read(result[0], &failed, 1);
  } while (got < 0 && errno == EINTR);
  ::close(result[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return got == 1 && failed == 0;
}

Opener system_opener() {
  return [](const std::string& target) { return launch_detached(opener_program(), target); };
}

Revealer system_revealer() {
  return [](const std::filesystem::path& file) {
    return reveal_in_file_manager(file) || launch_detached(opener_program(), file.parent_path().string());
  };
}

}  // namespace shell
