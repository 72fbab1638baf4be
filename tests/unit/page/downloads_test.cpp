// Download names: what a server suggests never becomes a path, a device or an overwritten file.
#include "app/src/page/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Covers the way from a suggested download name to a file on disk: cleaning the name, numbering it
// when it is taken, and reserving it by creating an empty file. The cleaning and numbering tests
// work on strings alone, while the reservation test uses a temporary folder because its results
// depend on which files already exist.
TEST(DownloadsTest, SuggestedNamesAreMadeSafe) {
  const std::string long_stem(300, 'a');
  std::string long_accents;
  // Each "é" takes two bytes in UTF-8, so this is 300 bytes long but only 150 characters.
  for (int i = 0; i < 150; ++i) long_accents += "é";
  // Names are limited to 200 bytes with the extension kept: 196 letters plus ".pdf". Accented
  // names are cut between characters, so 196 bytes are 98 whole "é". Device names count with or
  // without an extension, but "com10" and "console" are not among them.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"relatório.pdf", "relatório.pdf"},
      {"../../.bashrc", "bashrc"},
      {"C:\\Windows\\system32\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"a<b>c:d\"e|f?g*h.txt", "abcdefgh.txt"},
      {"linha\nnova\t.txt", "linhanova.txt"},
      {"  ..nome. . ", "nome"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.log", "_com1.log"},
      {"com10.log", "com10.log"},
      {"console.txt", "console.txt"},
      {"", "download"},
      {"...", "download"},
      {"dir/", "download"},
      {long_stem + ".pdf", std::string(196, 'a') + ".pdf"},
      {long_accents + ".txt", std::string(long_accents, 0, 196) + ".txt"},
      {long_accents + "x", std::string(long_accents, 0, 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.in), c.out) << c.in;
}

TEST(DownloadsTest, NumberedNamesKeepTheExtension) {
  // Number 0 means the name as it is; numbering starts at 1. Only the last dot starts an
  // extension, and a leading dot, as in ".config", does not.
  EXPECT_EQ(numbered_name("nome.ext", 0), "nome.ext");
  EXPECT_EQ(numbered_name("nome.ext", 1), "nome (1).ext");
  EXPECT_EQ(numbered_name("arquivo.tar.gz", 2), "arquivo.tar (2).gz");
  EXPECT_EQ(numbered_name("LEIAME", 3), "LEIAME (3)");
  EXPECT_EQ(numbered_name(".config", 1), ".config (1)");
}

// A real folder: each reservation is a new file, never one that was there.
TEST(DownloadsTest, ReservationsNeverReuseAFile) {
  test::TempDir dir;
  const auto folder = dir / "Baixados";
  test::write_file(folder / "nome.txt", "antigo");
  test::write_file(folder / "nome (2).txt", "outro");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // "nome.txt" is taken, so the first round gets (1). The second finds (1) from the round before
    // and the existing (2), and gets (3); the third gets (4).
    auto path = reserve_download(folder, "nome.txt");
    ASSERT_TRUE(path) << path.error();
    got.push_back(path->filename().string());
    EXPECT_EQ(test::read_file(*path), "");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"nome (1).txt", "nome (3).txt", "nome (4).txt"}));
  EXPECT_EQ(test::read_file(folder / "nome.txt"), "antigo");
  EXPECT_EQ(test::read_file(folder / "nome (2).txt"), "outro");

  // The parent here is a regular file, so the folder cannot be created and the reservation must
  // return an error.
  auto blocked = reserve_download(folder / "nome.txt" / "sub", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("não foi possível criar ")) << blocked.error();
}

}  // namespace
}  // namespace tavo
