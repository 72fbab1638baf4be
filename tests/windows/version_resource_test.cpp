// The version resource and manifest that cmake/TavoWindowsResources.cmake compiles into the programs,
// read back from the built files as Explorer and the loader read them.
#include <gtest/gtest.h>

#include "tavo/build_config.h"
#include "tests/windows/version_info.h"
#include "tests/windows/win_support.h"

namespace tavo::wintest {
namespace {

namespace fs = std::filesystem;

// "1.2.5-rc.1+7" as the resource's four numbers: 1, 2, 5, 0.
std::array<unsigned, 4> numbers_of(std::string_view version) {
  // Digits are gathered until the first other character, which is then stepped over whatever it
  // is. In "1.2.5-rc.1+7" the third number ends at the '-', so nothing after it is read and the
  // fourth stays 0. A shorter "1.2" gives 1, 2, 0, 0, since the bounds check ends the loop.
  std::array<unsigned, 4> n{};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    while (at < version.size() && version[at] >= '0' && version[at] <= '9')
      n[static_cast<std::size_t>(i)] =
          n[static_cast<std::size_t>(i)] * 10 + static_cast<unsigned>(version[at++] - '0');
    ++at;  // the dot
  }
  return n;
}

struct Program {
  const char* name;
  fs::path file;
  std::string description;
  std::string original_name;
  bool icon;
};

TEST(VersionResourceWin, ProgramsCarryTheBuildVersionAndManifest) {
  const auto build = own_dir();
  const std::string version(build::VERSION);
  const std::vector<Program> programs = {
      {"helper", build.parent_path().parent_path() / L"helper" / L"src" / L"VarnelTavoHelper.exe",
       "Varnel Tavo - serviço auxiliar", "VarnelTavoHelper.exe", false},
      {"client stand-in", build / L"tavo_client_probe.exe", "Varnel Tavo", "tavo_client_probe.exe", true},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    const auto info = version_info(p.file);
    // info is dereferenced below, so a failure has to end the test here; the programs after this
    // one are then not checked.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_version, version);
    EXPECT_EQ(info->product_version, version);
    EXPECT_EQ(info->file_numbers, numbers_of(version));
    EXPECT_EQ(info->product_numbers, numbers_of(version));
    // The flags are compared whole, so an extra one such as a debug mark fails too. A '-' anywhere
    // in the version means a pre-release is expected.
    EXPECT_EQ(info->flags, version.find('-') == std::string::npos ? 0u : DWORD{VS_FF_PRERELEASE});
    EXPECT_EQ(info->company, "Varnel");
    EXPECT_EQ(info->product, "Varnel Tavo");
    EXPECT_EQ(info->description, p.description);
    EXPECT_EQ(info->original_name, p.original_name);
    EXPECT_EQ(info->translation, L"041604b0");  // Portuguese (Brazil), UTF-16
    EXPECT_EQ(has_icon(p.file), p.icon);

    const auto text = manifest(p.file);
    ASSERT_TRUE(text);
    // Plain text search in the manifest's bytes: starting at '>' leaves out the opening tag, whose
    // attributes may differ.
    for (const char* setting : {">UTF-8</activeCodePage>", ">true</longPathAware>", "level=\"asInvoker\"",
                                "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"})
      EXPECT_NE(text->find(setting), std::string::npos) << setting;
  }
}

}  // namespace
}  // namespace tavo::wintest
