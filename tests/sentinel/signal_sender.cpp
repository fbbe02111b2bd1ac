// Sends one signal and then ends, or stays until it is killed: installed by the tests under paths
// that name a module or the agent, to stand for that process as the sender.
//   signal_sender <signal> <pid> [stay]
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int sent = ::kill(static_cast<pid_t>(std::atoi(argv[2])), std::atoi(argv[1]));
  if (argc > 3 && std::strcmp(argv[3], "stay") == 0) {
    for (;;) ::pause();
  }
  return sent == 0 ? 0 : 1;
}
