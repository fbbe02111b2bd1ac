// A tiny application for the tests: records its arguments and environment, then waits.
//
// Records go to "<FIXTURE_RECORD_DIR>/<pid>.argv" and ".env" (NUL-separated entries), or beside
// the executable when the variable is not set; each file appears whole (written, then renamed).
// FIXTURE_LIFETIME=<seconds> ends it after that long (default: runs until killed);
// FIXTURE_EXIT_CODE=<n> is its exit status; FIXTURE_FORK=1 makes it fork once first (the child
// runs the same executable without executing another program).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

void writeRecord(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  if (FILE* f = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    std::rename(temporary.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FIXTURE_FORK")) ::fork();
  std::string base;
  if (const char* dir = std::getenv("FIXTURE_RECORD_DIR")) {
    base = std::string(dir) + "/" + std::to_string(::getpid());
  } else {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    base = (n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("fixture")) + "." +
           std::to_string(::getpid());
  }
  std::string args;
  for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
  std::string env;
  for (char** e = environ; *e; ++e) env.append(*e).push_back('\0');
  writeRecord(base + ".env", env);
  writeRecord(base + ".argv", args);

  const int code = std::getenv("FIXTURE_EXIT_CODE") ? std::atoi(std::getenv("FIXTURE_EXIT_CODE")) : 0;
  if (const char* lifetime = std::getenv("FIXTURE_LIFETIME")) {
    ::usleep(static_cast<useconds_t>(std::atof(lifetime) * 1e6));
    return code;
  }
  for (;;) ::pause();
}
