// The helper's command line as Windows hands it over: an argument with letters outside the ANSI
// code page (which a char** argv would lose) reaches the helper whole, also where the manifest's UTF-8
// code page is not honoured (Windows before 10 1903, Server 2019 among them; Wine honours it, so the
// helper is also run from a copy whose manifest asks for none). What it prints into a pipe is UTF-8 (the
// service tests compare its messages byte for byte); what it prints into a console is
// console_text_test.sh's, which needs a terminal.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/windows/win_support.h"

namespace tavo {
namespace {

// A copy of `program` whose manifest asks for no code page, as Windows before 1903 reads any manifest:
// it runs in the ANSI code page. (Wine does not delete a resource through UpdateResourceW, but it
// replaces one.)
std::filesystem::path in_ansi_code_page(const std::filesystem::path& program,
                                        const std::filesystem::path& dir) {
  static constexpr char kPlain[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"></assembly>";
  const auto copy = dir / program.filename();
  std::filesystem::copy_file(program, copy);
  std::vector<WORD> languages;
  if (HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    EnumResourceLanguagesW(
        module, RT_MANIFEST, MAKEINTRESOURCEW(1),
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(found)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    FreeLibrary(module);
  }
  EXPECT_FALSE(languages.empty());
  HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
  for (const WORD language : languages)
    EXPECT_TRUE(UpdateResourceW(update, RT_MANIFEST, MAKEINTRESOURCEW(1), language, const_cast<char*>(kPlain),
                                sizeof kPlain - 1));
  EXPECT_TRUE(EndUpdateResourceW(update, FALSE));
  return copy;
}

TEST(HelperCommandLineWin, ConsoleEndpointOutsideTheAnsiCodePage_IsTakenWhole) {
  wintest::TempDir data;
  wintest::ScopedEnv program_data("ProgramData", data.path().wstring());
  wintest::ScopedEnv dev("TAVO_DEV", L"1");
  const auto built =
      wintest::own_dir().parent_path().parent_path() / L"helper" / L"src" / L"VarnelTavoHelper.exe";
  int run = 0;
  for (const auto& helper : {built, in_ansi_code_page(built, data.path())}) {
    const std::wstring pipe = L"\\\\.\\pipe\\tavo-ção-Łódź-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++run);
    std::wstring command = L"\"" + helper.wstring() + L"\" --console --endpoint \"" + pipe + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    EXPECT_EQ(wintest::talk(pipe, "{\"cmd\":\"ping\"}\n"),
              "{\"ok\":true,\"message\":\"pong\",\"data\":null}\n")
        << narrow(helper.wstring());
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace
}  // namespace tavo
