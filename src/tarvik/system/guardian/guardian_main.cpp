// `tarvik-guardian guardian <program pid>`: the drones' guardian (system/guardian/guardian.hpp), a program of its
// own linked to nothing but the C and C++ runtimes, so a computer without the window libraries
// still runs it. It forks the guardian and exits at once: the program reaps this process as it
// starts it, and the guardian is never the program's child (a program waiting for all its
// children, or reaping with waitpid(-1), never meets it).
#include <unistd.h>

#include <cstdlib>

#include "tarvik/system/guardian/guardian.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const pid_t program = static_cast<pid_t>(std::atol(argv[2]));
  const pid_t guardian = ::fork();
  if (guardian < 0) return 3;
  if (guardian > 0) return 0;
  return tarvik::guardian::serve(tarvik::guardian::kChannelFd, tarvik::guardian::kTableFd,
                                 tarvik::guardian::kProgramFd, program);
}
