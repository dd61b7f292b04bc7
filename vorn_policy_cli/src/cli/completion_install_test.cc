/*
 * Runs the CLI as a child process with HOME pointing at a temporary directory. For each shell it
 * checks where the script lands, that its bytes equal detail::completion_script, and that its mode
 * is 0600, also after a reinstall over wider bits. It also checks the hint printed on stdout.
 * Further tests show that a failed write reports the whole path with exit status 2 and nothing on
 * stdout, and that shell names other than the three exact lowercase ones are refused.
 */
#include "cli/completion_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/input_error.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vorn_cli {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// HOME is the only variable the child's options override, so the install path is derived from the
// given directory.
ProcessResult install(const std::filesystem::path& home, const std::string& shell, const std::string& mode) {
  ProcessOptions options;
  options.env.emplace("HOME", home.string());
  return testing::run_cli({"completion", "install", "--shell", shell, "--mode", mode}, options);
}

// Keeps the permission bits, setuid, setgid and sticky included, and drops the file type bits.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(CompletionInstallTest, WritesEachShellsFileOwnerOnlyAndPrintsTheHint) {
  TempDir home;
  const std::string h = home.path().string();
  struct Case {
    const char* shell;
    std::string path;
    std::string hint;
  };
  // Each expected hint is completion_install_hint's text plus the line end the command appends.
  const Case cases[] = {
      {"bash", h + "/.local/share/bash-completion/completions/vorn_policy_cli",
       "已安装 Bash 补全：" + h + "/.local/share/bash-completion/completions/vorn_policy_cli\n"
       "当前 shell 立即生效可执行：\n"
       "  source " + h + "/.local/share/bash-completion/completions/vorn_policy_cli\n"
       "或者重新打开一个 Bash 登录 shell。\n"},
      {"zsh", h + "/.local/share/zsh/site-functions/_vorn_policy_cli",
       "已安装 Zsh 补全：" + h + "/.local/share/zsh/site-functions/_vorn_policy_cli\n"
       "请确保下面目录在 fpath 中，然后重新执行 compinit：\n"
       "  fpath=(" + h + "/.local/share/zsh/site-functions $fpath)\n"
       "  autoload -Uz compinit && compinit\n"
       "也可以把 fpath 设置写入 ~/.zshrc 后重新打开 Zsh。\n"},
      {"fish", h + "/.config/fish/completions/vorn_policy_cli.fish",
       "已安装 Fish 补全：" + h + "/.config/fish/completions/vorn_policy_cli.fish\n"
       "当前 shell 立即生效可执行：\n"
       "  source " + h + "/.config/fish/completions/vorn_policy_cli.fish\n"
       "或者重新打开 Fish shell。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const ProcessResult dynamic = install(home.path(), c.shell, "dynamic");
    EXPECT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_EQ(dynamic.out, c.hint);
    // The installed bytes must equal what the same generator returns in-process.
    EXPECT_EQ(testing::read_file(c.path), detail::completion_script(c.shell, "dynamic"));
    EXPECT_EQ(mode_of(c.path), 0600u);
    // The other mode replaces it, and wider permissions are taken back.
    ::chmod(c.path.c_str(), 0644);
    EXPECT_EQ(install(home.path(), c.shell, "static").status, 0);
    EXPECT_EQ(testing::read_file(c.path), detail::completion_script(c.shell, "static"));
    EXPECT_EQ(mode_of(c.path), 0600u);
  }
}

TEST(CompletionInstallTest, AFailureNamesTheFullPath) {
  TempDir dir;
  // A 130-character home directory name makes the reported path long, so the test shows the
  // message keeps it whole.
  const std::filesystem::path home = dir.path() / std::string(130, 'h');
  // A regular file at ".local" makes creating the parent directories fail, so no script is
  // written.
  testing::write_file(home / ".local", "a file where a directory belongs");
  const ProcessResult result = install(home, "bash", "static");
  // A CliInputError ends the command with status 2 and an "ERROR: " line on stderr.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "ERROR: 安装补全脚本失败：" + home.string() +
                            "/.local/share/bash-completion/completions/vorn_policy_cli 不是目录\n");
  EXPECT_EQ(result.out, "");
}

TEST(CompletionInstallTest, AnUnsupportedShellIsRefusedBeforeAnythingIsMade) {
  // "Bash" shows that the shell name is matched case-sensitively.
  for (const char* shell : {"tcsh", "Bash"}) {
    SCOPED_TRACE(shell);
    EXPECT_THROW(detail::completion_install_path(shell), CliInputError);
    try {
      detail::completion_install_hint(shell, "/p");
    } catch (const CliInputError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("不支持的 shell: ") + shell);
    }
  }
}

}  // namespace
}  // namespace vorn_cli
