// ombrel_sim_ctl: drives the simulated scanners of a running
// ombrel_sim_server, through its control pipe. The arguments form one
// command:
//   ombrel_sim_ctl scan ID DATA [SYMBOLOGY] | attach FILE | detach ID |
//                  firmware ID STEPS [FAIL_STATUS] | set-attr ID ATTR VALUE |
//                  status | pid | quit
// Prints the answer; exit status 0 for "ok", 1 otherwise, 2 without a
// running simulation.

#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: ombrel_sim_ctl COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  std::string line = argv[1];
  for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  // Waits for the pipe while another command holds it.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 200 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = CreateFileA("\\\\.\\pipe\\ombrel-sim", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_PIPE_BUSY && GetLastError() != ERROR_FILE_NOT_FOUND) break;
      Sleep(100);
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "ombrel_sim_ctl: no simulation running (error %lu)\n", GetLastError());
    return 2;
  }
  DWORD written = 0;
  WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  char reply[4096];
  DWORD read = 0, total = 0;
  while (total < sizeof(reply) - 1 &&
         ReadFile(pipe, reply + total, sizeof(reply) - 1 - total, &read, nullptr) && read > 0) {
    total += read;
    if (reply[total - 1] == '\n') break;
  }
  CloseHandle(pipe);
  read = total;
  reply[read] = '\0';
  std::fputs(reply, stdout);
  return std::string(reply).rfind("ok", 0) == 0 ? 0 : 1;
}
