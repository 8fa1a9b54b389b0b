#include "launch.hpp"

#include <sys/wait.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "base/process.hpp"
#include "desktop.hpp"

namespace shell {

void launch_detached(const std::string& program, const std::string& argument) {
  launch_detached(std::vector<std::string>{program, argument});
}

void launch_detached(const std::vector<std::string>& command) {
  if (command.empty()) return;
  // Everything the children need is prepared before fork: after it, a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // The intermediate child forks the program and exits at once, so the
    // program is adopted by init and reaped there.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The program gets standard input, output and error, and nothing of
      // ours: not the listening socket, not a connection, not a file.
      server::process::close_descriptors_from(3);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

Opener system_opener() {
  return [](const std::string& target) { launch_detached(opener_program(), target); };
}

Revealer system_revealer() {
  return [](const std::filesystem::path& file) {
    if (!reveal_in_file_manager(file)) launch_detached(opener_program(), file.parent_path().string());
  };
}

}  // namespace shell
