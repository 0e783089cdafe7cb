// A child program for the process tests. Runs its commands in order:
//   print N            writes N pattern bytes (byte i = i * 7 + 3 mod 251) to standard output
//   stderr TEXT        writes TEXT to standard error
//   echo               writes each of its arguments (argv[0] included) on a line
//   stdin              reads standard input to its end and prints "read N"
//   sleep MS           sleeps
//   grandchild FILE    starts a grandchild that sleeps 60 s, writes "<own pid> <grandchild pid>" to FILE
//   hold FILE          opens FILE for writing, prints "ready", and waits for standard input to end
//   keep FILE          opens FILE for writing and keeps it open until the program ends
//   keepread FILE      opens FILE read-only and keeps it open until the program ends
//   fds                prints "fds N": how many descriptors above 2 it was given
//   exit K             ends with exit code K
// Without arguments it prints its argv[0].
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(90);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Print(const std::string& text) { WriteAll(1, text.data(), text.size()); }

size_t ReadToEnd() {
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) Print(std::string(argv[0]) + "\n");
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (command == "print") {
      size_t count = std::strtoull(value, nullptr, 10);
      std::string chunk;
      for (size_t at = 0; at < count;) {
        chunk.clear();
        for (; at < count && chunk.size() < 65536; ++at) chunk.push_back(static_cast<char>((at * 7 + 3) % 251));
        Print(chunk);
      }
      ++i;
    } else if (command == "stderr") {
      WriteAll(2, value, std::strlen(value));
      ++i;
    } else if (command == "echo") {
      for (int a = 0; a < argc; ++a) Print(std::string(argv[a]) + "\n");
    } else if (command == "stdin") {
      Print("read " + std::to_string(ReadToEnd()) + "\n");
    } else if (command == "sleep") {
      ::usleep(static_cast<useconds_t>(std::strtoul(value, nullptr, 10) * 1000));
      ++i;
    } else if (command == "grandchild") {
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::sleep(60);
        ::_exit(0);
      }
      std::string pids = std::to_string(::getpid()) + " " + std::to_string(grandchild) + "\n";
      int fd = ::open(value, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      WriteAll(fd, pids.data(), pids.size());
      ::close(fd);
      ++i;
    } else if (command == "hold") {
      int fd = ::open(value, O_WRONLY | O_CREAT, 0644);
      if (fd < 0) return 91;
      Print("ready\n");
      ReadToEnd();
      ::close(fd);
      ++i;
    } else if (command == "keep" || command == "keepread") {
      if (::open(value, command == "keep" ? O_WRONLY | O_CREAT : O_RDONLY, 0644) < 0) return 92;
      ++i;
    } else if (command == "fds") {
      int count = 0;
      for (int fd = 3; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++count;
      Print("fds " + std::to_string(count) + "\n");
    } else if (command == "exit") {
      return std::atoi(value);
    }
  }
  return 0;
}
