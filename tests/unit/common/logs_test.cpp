// app.log rotation and the line format of both logs.
#include "common/logs.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

using test::read_file;
using test::write_file;

// Tests logging from the single line up to the files. format_log_line builds one entry,
// append_log_line adds an entry to a named file and rotates it past a limit, and log_line writes
// to app.log in the folder that the environment selects. The fixture points LOCALAPPDATA at a
// temporary folder, so its tests work on real files there. Logging failures must stay silent, so
// those tests look at the disk and not at a result.
TEST(LogFormatTest, SecondsThenMessage) {
  EXPECT_EQ(format_log_line(1700000000, "programa iniciado"), "[1700000000] programa iniciado\n");
  // A time before 1970 is written as 0.
  EXPECT_EQ(format_log_line(-5, "x"), "[0] x\n");
  EXPECT_EQ(format_log_line(7, ""), "[7] \n");
}

TEST(LogFormatTest, ControlCharactersAreEscapedSoOneMessageIsOneLine) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"a\n[1700000000] computador matriculado", "a\\n[1700000000] computador matriculado"},
      {"x\r\ny\tz", "x\\r\\ny\\tz"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mvermelho\x7f", "\\x1b[31mvermelho\\x7f"},
      {"acentuação e \\ barra", "acentuação e \\ barra"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(1, c.message), "[1] " + c.written + "\n") << c.written;
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("LOCALAPPDATA", dir.path().string()); }
  std::filesystem::path logs() const { return dir.path() / "Varnel" / "Tavo" / "logs"; }
  test::TempDir dir;
  // Declared after dir, so it is destroyed first, while the folder its variable names still
  // exists.
  test::ScopedEnv env;
};

TEST_F(AppLogTest, CreatesFolderAndAppends) {
  log_line("um");
  log_line("dois\ntrês");
  const auto text = read_file(logs() / "app.log");
  // A line break inside a message stays inside its line, escaped.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] um\n\[\d+\] dois\\ntrês\n)"))) << text;
}

TEST_F(AppLogTest, RotatesOnlyAboveOneMillionBytes) {
  struct Case {
    std::size_t size;
    bool rotated;
  } cases[] = {{1000000, false}, {1000001, true}};
  for (const auto& c : cases) {
    // Starts each size from an empty folder, so the result of the previous case can't leak in.
    std::filesystem::remove_all(logs());
    write_file(logs() / "app.old.log", "older generation");
    write_file(logs() / "app.log", std::string(c.size, 'x'));
    log_line("nova linha");
    const auto current = read_file(logs() / "app.log");
    if (c.rotated) {
      // Rotation replaces the older generation with the full file, and the new line starts a fresh
      // app.log.
      EXPECT_EQ(std::filesystem::file_size(logs() / "app.old.log"), c.size);
      EXPECT_TRUE(std::regex_match(current, std::regex(R"(\[\d+\] nova linha\n)")));
    } else {
      EXPECT_EQ(read_file(logs() / "app.old.log"), "older generation");
      // The sample line has the one-digit time 0, while the real one has ten digits, hence 9 more
      // bytes.
      EXPECT_EQ(current.size(), c.size + format_log_line(0, "nova linha").size() + 9);
    }
  }
}

// Threads that all find the file over the limit rotate it once: the generation kept is never
// replaced by the next file's first lines (each rename moves a file over the limit).
TEST(LogRotationTest, ConcurrentWriters_EveryKeptGenerationIsOverTheLimit) {
  test::TempDir dir;
  constexpr std::uintmax_t limit = 600;
  const std::string message(50, 'x');
  std::atomic<int> small_generations = 0;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 1500; ++i) {
        append_log_line(dir.path(), "t.log", "t.old.log", limit, message);
        std::error_code ec;
        const auto kept = std::filesystem::file_size(dir.path() / "t.old.log", ec);
        if (!ec && kept <= limit) ++small_generations;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(small_generations.load(), 0);
}

#ifndef _WIN32
// By the folder's mode, or for root (who writes through modes) a read-only file system mounted
// there in a private mount namespace of this thread; on Windows its ACL would do it (not kept by
// Wine, which runs everything as an administrator).
TEST_F(AppLogTest, UnwritableFolderIsSilent) {
  std::filesystem::create_directories(logs());
  if (::geteuid() == 0) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", logs().c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
  } else {
    ::chmod(logs().c_str(), 0500);
  }
  log_line("perdida");
  EXPECT_FALSE(std::filesystem::exists(logs() / "app.log"));
}
#endif

TEST_F(AppLogTest, FolderThatIsAFileIsSilent) {
  write_file(dir.path() / "Varnel" / "Tavo", "not a folder");
  log_line("perdida");  // must not throw or crash
  EXPECT_FALSE(std::filesystem::exists(logs()));
}

TEST(AppLogFallbackTest, WithoutLocalAppDataUsesCurrentFolderOrXdgState) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.unset("LOCALAPPDATA");
  env.unset("XDG_STATE_HOME");
  env.unset("HOME");
  // The current folder belongs to the whole process, so it is put back before anything is checked.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  log_line("aqui");
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Varnel" / "Tavo" / "logs" / "app.log"));
}

}  // namespace
}  // namespace tavo
