/*
 * Runs the built program through the shell, with its output streams sent to files in a scratch
 * folder, which are read back before the folder is removed.
 */
#include "program.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

Outcome run_natjoin(const std::vector<std::string>& args) {
  const TempDir scratch;
  const auto out_path = scratch / "stdout";
  std::string command = quoted(NATJOIN_PATH);
  for (const std::string& arg : args) {
    command += ' ';
    command += quoted(arg);
  }
  const auto err_path = scratch / "stderr";
  command += " < /dev/null > ";
  command += quoted(out_path.string());
  command += " 2> ";
  command += quoted(err_path.string());
  const int wait_status = std::system(command.c_str());
  if (wait_status == -1 || !WIFEXITED(wait_status))
    throw std::runtime_error("natjoin did not exit");
  return {WEXITSTATUS(wait_status), read_file(out_path), read_file(err_path)};
}
