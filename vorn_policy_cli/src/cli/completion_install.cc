/*
 * Installs a shell completion script for the current user. The per-shell path is resolved below
 * the home directory, the script comes from generate_completion, it is written readable by its
 * owner alone, and an activation hint for that shell is printed. completion_install resolves the
 * path first, so an unsupported shell throws CliInputError before any directory or file is made. A
 * write failure is reported with the full path and the OS error text.
 */
#include "cli/completion_install.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/command_table.h"
#include "cli/static_completion.h"
#include "commands/input_error.h"
#include "commands/param_files.h"
#include "term/console.h"

namespace vorn_cli {
namespace detail {
namespace {

// HOME wins when it is set and non-empty. An empty HOME falls through to the password database
// entry for the real user id, and only when both fail is a CliInputError thrown.
std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir) {
    return entry->pw_dir;
  }
  throw CliInputError("安装补全脚本失败：无法确定当前用户的主目录");
}

// Keeps everything before the last '/': "/h/.local/share/zsh/site-functions/_x" gives
// "/h/.local/share/zsh/site-functions". A path without any '/' comes back whole.
std::string parent_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Writes the whole script and leaves it readable by its owner alone, also
// when the file existed before with wider permissions; returns the errno.
int write_private_file(const std::string& path, std::string_view text) {
  // A failure to make the directories is returned as its error number, and no file is opened.
  if (const int error = make_parent_directories(path); error != 0) return error;
  // The 0600 mode applies only when the file is created, so an existing file keeps its old bits
  // until the fchmod below; O_TRUNC drops its old content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // write may store fewer bytes than asked. The loop drops what was written and retries on EINTR
  // until the text is empty or another error stops it.
  while (error == 0 && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close error is returned only when no earlier error is already being reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

std::string completion_install_path(std::string_view shell) {
  const std::string prog(kProgramName);
  if (shell == "bash") return home_directory() + "/.local/share/bash-completion/completions/" + prog;
  if (shell == "zsh") return home_directory() + "/.local/share/zsh/site-functions/_" + prog;
  if (shell == "fish") return home_directory() + "/.config/fish/completions/" + prog + ".fish";
  throw CliInputError("不支持的 shell: " + std::string(shell));
}

std::string completion_script(std::string_view shell, std::string_view mode) {
  // Any mode other than "static", an empty one included, selects the dynamic script.
  return generate_completion(shell, mode == "static" ? "static" : "dynamic", kProgramName);
}

std::string completion_install_hint(std::string_view shell, const std::string& path) {
  if (shell == "bash") {
    return "已安装 Bash 补全：" + path + "\n当前 shell 立即生效可执行：\n  source " + path +
           "\n或者重新打开一个 Bash 登录 shell。";
  }
  if (shell == "zsh") {
    return "已安装 Zsh 补全：" + path + "\n请确保下面目录在 fpath 中，然后重新执行 compinit：\n  fpath=(" +
           parent_of(path) + " $fpath)\n  autoload -Uz compinit && compinit\n也可以把 fpath 设置写入 ~/.zshrc 后重新打开 Zsh。";
  }
  if (shell == "fish") {
    return "已安装 Fish 补全：" + path + "\n当前 shell 立即生效可执行：\n  source " + path + "\n或者重新打开 Fish shell。";
  }
  throw CliInputError("不支持的 shell: " + std::string(shell));
}

}  // namespace detail

int completion_install(const Invocation& call) {
  const std::string& shell = call.args.shell;
  // Resolving the path before generating or writing anything means a bad shell name fails with
  // nothing created.
  const std::string path = detail::completion_install_path(shell);
  const std::string script = detail::completion_script(shell, call.args.mode);
  if (const int error = detail::write_private_file(path, script); error != 0) {
    throw CliInputError("安装补全脚本失败：" + path + " " + readable_os_error(error));
  }
  // The hint has no line end after its last line, so one is added here.
  stdout_console().write_raw(detail::completion_install_hint(shell, path) + "\n");
  return 0;
}

}  // namespace vorn_cli
