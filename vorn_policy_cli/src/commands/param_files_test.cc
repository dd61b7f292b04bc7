/*
 * Tests the file helpers against real files in a temporary directory, and against standard input
 * swapped for a directory, a closed descriptor or a non-blocking pipe. The read_error and
 * write_error helpers turn each call into its CliInputError text, or a marker on success, so table
 * cases compare whole messages. The standard-input tests save descriptor 0 with dup and restore it
 * with dup2 after each read, so later tests still have the process's own input.
 */
#include "commands/param_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/input_error.h"
#include "support/temp_dir.h"

namespace vorn_cli {
namespace {

using testing::TempDir;

// "(read)" and "(written)" can never equal an error message, so an unexpected success shows up
// plainly in the comparison.
std::string read_error(const std::string& path) {
  try {
    read_text_file(path);
    return "(read)";
  } catch (const CliInputError& error) {
    return error.what();
  }
}

std::string write_error(const std::string& path) {
  try {
    write_text_file(path, "text");
    return "(written)";
  } catch (const CliInputError& error) {
    return error.what();
  }
}

TEST(ReadTextFileTest, LineEndsBecomeLfAndAByteOrderMarkStays) {
  TempDir dir;
  // A byte-order mark, then a CRLF, a lone CR and an LF: only the two CR line ends change.
  testing::write_file(dir.path() / "a.toml", "\xEF\xBB\xBF" "a\r\nb\rc\n");
  EXPECT_EQ(read_text_file((dir.path() / "a.toml").string()), "\xEF\xBB\xBF" "a\nb\nc\n");
}

TEST(ReadTextFileTest, FailuresNameThePathAndTheCause) {
  TempDir dir;
  const std::string bad = (dir.path() / "bad.toml").string();
  // After "ok\n" comes 0xC3, which must be followed by a continuation byte, but '(' is not one;
  // the fault is reported at offset 3, where the 0xC3 stands.
  testing::write_file(bad, "ok\n\xC3(");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The empty path opens the current directory, so its message has an empty name and the directory
  // cause; a path below a regular file fails at open with ENOTDIR.
  const Case cases[] = {
      {"missing", (dir.path() / "no.toml").string(), "读取文件失败：" + (dir.path() / "no.toml").string() + " 没有这个文件或目录"},
      {"a directory", dir.path().string(), "读取文件失败：" + dir.path().string() + " 是目录"},
      {"the empty path", "", "读取文件失败： 是目录"},
      {"below a file", bad + "/x", "读取文件失败：" + bad + "/x 不是目录"},
      {"not utf-8", bad, "文件必须是 UTF-8 文本：" + bad + " invalid UTF-8 byte 0xc3 at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.path), c.error);
  }
}

TEST(ReadTextFileTest, StandardInputThatCannotBeReadIsAnErrorNotAnEmptyDocument) {
  struct Case {
    const char* name;
    const char* open_path;  // what standard input is; nullptr: closed
    std::string error;
  };
  const Case cases[] = {
      {"a directory", "/", "读取标准输入失败：是目录"},
      {"closed", nullptr, "读取标准输入失败：Bad file descriptor"},
  };
  // Descriptor 0 is saved because each case closes it.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::close(STDIN_FILENO);
    // open returns the lowest free descriptor, which is 0 right after standard input was closed,
    // and the ASSERT checks that. In the "closed" case nothing is opened, so read fails with EBADF
    // and strerror supplies the text.
    if (c.open_path != nullptr) {
      const int fd = ::open(c.open_path, O_RDONLY);
      ASSERT_EQ(fd, STDIN_FILENO);
    }
    // The read happens before standard input is restored, so it sees the swapped descriptor.
    const std::string error = read_error("-");
    ::dup2(saved, STDIN_FILENO);
    EXPECT_EQ(error, c.error);
  }
  ::close(saved);
}

// The pipe's read end becomes standard input with O_NONBLOCK set, so read_all meets EAGAIN after
// the first half and must poll rather than treat the pause as end of file.
TEST(ReadTextFileTest, NonBlockingStandardInputIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // The writer sends its second half only after the reader found the pipe
  // empty once.
  ssize_t written[2] = {0, 0};
  std::thread writer([fd = fds[1], &written] {
    written[0] = ::write(fd, "a = 1\n", 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing the write end after the second half is what gives the reader its end of file.
    written[1] = ::write(fd, "b = 2\n", 6);
    ::close(fd);
  });
  std::string text;
  // An error becomes the text, so a failure shows in the comparison rather than skipping the join.
  try {
    text = read_text_file("-");
  } catch (const CliInputError& error) {
    text = error.what();
  }
  writer.join();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // Both writes went through, so a shorter text can only mean the reader stopped early.
  ASSERT_EQ(written[0] + written[1], 12);
  EXPECT_EQ(text, "a = 1\nb = 2\n");
}

TEST(WriteTextFileTest, CreatesMissingDirectoriesAndKeepsAnExistingFilesMode) {
  TempDir dir;
  const std::filesystem::path fresh = dir.path() / "a" / "b" / "out.toml";
  // "x\r\n" is stored unchanged: writing does no line-end conversion.
  write_text_file(fresh.string(), "x\r\n");
  EXPECT_EQ(testing::read_file(fresh), "x\r\n");
  ::chmod(fresh.c_str(), 0640);
  // The rewrite truncates the file, yet the 0640 mode set after creation must survive.
  write_text_file(fresh.string(), "y");
  EXPECT_EQ(testing::read_file(fresh), "y");
  struct stat info {};
  ::stat(fresh.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(WriteTextFileTest, FailuresNameThePathAndTheCause) {
  TempDir dir;
  const std::string file = (dir.path() / "file").string();
  testing::write_file(file, "");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // "parent is a file" fails at the parent's stat through the S_ISDIR check; "below a file" fails
  // when stat of "file/sub" itself returns ENOTDIR. On /dev/full, open succeeds and the write
  // fails with ENOSPC, whose text comes from strerror.
  const Case cases[] = {
      {"a directory", dir.path().string(), "写入文件失败：" + dir.path().string() + " 是目录"},
      {"the empty path", "", "写入文件失败： 是目录"},
      {"parent is a file", file + "/out.toml", "写入文件失败：" + file + "/out.toml 不是目录"},
      {"below a file", file + "/sub/out.toml", "写入文件失败：" + file + "/sub/out.toml 不是目录"},
      {"a full disk", "/dev/full", "写入文件失败：/dev/full No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_error(c.path), c.error);
  }
}

// EROFS is outside the table, so it takes strerror's text; 0 gives the fallback.
TEST(ReadableOsErrorTest, TheTableThenTheSystemsText) {
  struct Case {
    int error;
    const char* text;
  };
  const Case cases[] = {
      {ENAMETOOLONG, "文件名过长"}, {ENOENT, "没有这个文件或目录"}, {EACCES, "权限不足"},
      {EPERM, "权限不足"},          {ENOTDIR, "不是目录"},          {EISDIR, "是目录"},
      {EROFS, "Read-only file system"}, {0, "系统错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(readable_os_error(c.error), c.text);
  }
}

TEST(DisplayPathTest, LongPathsAreShortenedByCodePoints) {
  // Exactly 120 code points stays whole.
  const std::string exact(120, 'a');
  EXPECT_EQ(display_path(exact), exact);
  // 72 + 17 + 32 = 121, so the 17 'c's are the dropped middle.
  const std::string longer = std::string(72, 'b') + std::string(17, 'c') + std::string(32, 'd');
  EXPECT_EQ(display_path(longer), std::string(72, 'b') + "..." + std::string(32, 'd') + "（长度 121）");
  // Each "路" takes three bytes: 363 bytes, but 121 code points, so it is shortened.
  std::string chinese;
  for (int i = 0; i < 121; ++i) chinese += "路";
  const std::string shown = display_path(chinese);
  EXPECT_EQ(shown.rfind("（长度 121）"), shown.size() - std::string("（长度 121）").size());
  // 120 ASCII bytes plus one multibyte code point make 121 code points.
  EXPECT_NE(display_path(std::string(120, 'x') + "径").find("（长度 121）"), std::string::npos);
}

}  // namespace
}  // namespace vorn_cli
