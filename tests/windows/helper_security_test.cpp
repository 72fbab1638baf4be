// Who may change what the helper trusts and writes, on Windows. The judgment of security
// descriptors as Windows gives them (built from SDDL: Wine keeps on files only what maps to the Unix
// mode bits, so owners, grants to Users or Authenticated Users and the protected flag can only be
// judged here), and the data folder as Wine keeps it: created, refused, mended and removed.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "helper/src/data_folder.h"
#include "helper/src/platform/security_win.h"
#include "tests/windows/win_support.h"

namespace tavo::helper {
namespace {

namespace fs = std::filesystem;

std::string own_account() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string sid = narrow(text);
  LocalFree(text);
  return sid;
}

// "ok", or the refusal's words as the helper writes them for "pasta" at "P". "NULL DACL": owned by
// the administrators, with no DACL at all (Wine's SDDL reader makes NO_ACCESS_CONTROL an empty one).
std::string judged(const std::string& sddl, ACCESS_MASK rights) {
  if (sddl == "NULL DACL") {
    SECURITY_DESCRIPTOR absolute{};
    InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    PSID admins = nullptr;
    ConvertStringSidToSidW(L"BA", &admins);
    SetSecurityDescriptorOwner(&absolute, admins, FALSE);
    SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE);
    const auto why = winsec::judge(&absolute, rights);
    LocalFree(admins);
    return why ? winsec::refusal(*why, "pasta", "P") : "ok";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return "SDDL inválido";
  const auto why = winsec::judge(sd, rights);
  LocalFree(sd);
  return why ? winsec::refusal(*why, "pasta", "P") : "ok";
}

TEST(HelperSecurityWin, DescriptorsAsWindowsGivesThem) {
  const std::string ti = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const std::string self = own_account();
  const ACCESS_MASK change = winsec::CHANGE_RIGHTS;
  const ACCESS_MASK replace = winsec::REPLACE_RIGHTS;
  const struct {
    const char* name;
    std::string sddl;
    ACCESS_MASK rights;
    std::string expected;
  } cases[] = {
      {"the helper's own folder", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", change,
       "ok"},
      {"made by the service", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", change, "ok"},
      {"Program Files\\Varnel Tavo as the installer leaves it",
       "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIIOID;GA;;;" + ti +
           ")(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;AC)",
       change, "ok"},
      {"C:\\Windows",
       "O:" + ti + "D:P(A;;FA;;;" + ti + ")(A;;0x1301bf;;;SY)(A;;0x1301bf;;;BA)(A;;0x1200a9;;;BU)", change,
       "ok"},
      {"a folder IT made under %ProgramData%",
       "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;"
       "0x116;;;BU)",
       change, "pasta gravável por outros usuários: P (Usuários)"},
      {"%ProgramData% itself, above the data folder",
       "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)",
       replace, "ok"},
      {"C:\\ above the data folder",
       "O:" + ti +
           "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)",
       replace, "ok"},
      {"C:\\ as the data folder", "O:" + ti + "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x4;;;AU)", change,
       "pasta gravável por outros usuários: P (Usuários autenticados)"},
      {"squatted by a user", "O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", change,
       "pasta de outro usuário: P (dono S-1-5-21-1-2-3-1001)"},
      {"a user granted full control", "O:BAD:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)", change,
       "pasta gravável por outros usuários: P (S-1-5-21-1-2-3-1001)"},
      {"Everyone may write", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;0x1301ff;;;WD)", change,
       "pasta gravável por outros usuários: P (Todos)"},
      {"Everyone may only take it away", "O:BAD:(A;OICI;FA;;;SY)(A;;SD;;;WD)", change,
       "pasta gravável por outros usuários: P (Todos)"},
      {"Everyone's generic write", "O:BAD:(A;;FA;;;SY)(A;;GW;;;WD)", change,
       "pasta gravável por outros usuários: P (Todos)"},
      {"Users may set attributes only", "O:BAD:(A;;FA;;;SY)(A;;0x110;;;BU)", change, "ok"},
      {"a grant to Users only for what is created inside", "O:BAD:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", change,
       "ok"},
      {"a grant that a deny comes before", "O:BAD:(D;;FA;;;BU)(A;;FA;;;SY)(A;;FA;;;BU)", change,
       "pasta gravável por outros usuários: P (Usuários)"},
      {"no DACL", "NULL DACL", change, "pasta gravável por outros usuários: P (Todos, sem ACL)"},
      {"the helper's own account", "O:" + self + "D:(A;OICI;FA;;;" + self + ")(A;OICI;FA;;;SY)", change,
       "ok"},
      {"CREATOR OWNER on the object", "O:BAD:(A;;FA;;;SY)(A;;FA;;;CO)", change, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(judged(c.sddl, c.rights), c.expected) << c.name;
}

class DataFolderWin : public ::testing::Test {
 protected:
  wintest::TempDir dir;
  fs::path data = dir.path() / L"Varnel" / L"Tavo";
  std::string u8(const fs::path& p) { return narrow(p.wstring()); }
};

TEST_F(DataFolderWin, CreatedForTheSystemAndAdministrators_WritesAndAppends) {
  auto folder = Folder::open_private(data, "logs", 0755);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->write_file("a.txt", "um", 0644));
  EXPECT_TRUE(folder->write_file("a.txt", "dois", 0644));
  EXPECT_TRUE(folder->append("a.txt", " três", 0644));
  EXPECT_EQ(folder->size("a.txt"), 10u);
  EXPECT_TRUE(folder->rename("a.txt", "b.txt"));
  EXPECT_FALSE(fs::exists(data / L"logs" / L"a.txt"));
  EXPECT_TRUE(folder->remove("b.txt"));
  EXPECT_FALSE(fs::exists(data / L"logs" / L"b.txt"));
  for (const auto& level : {data.parent_path(), data, data / L"logs"})
    EXPECT_FALSE(wintest::everyone_may_write(level)) << u8(level);
  auto tunnel = Folder::open_private(data, "tunnel", 0700);
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_TRUE(check_data_tree(data)) << check_data_tree(data).error();
}

// A second name of a file may lie anywhere: appending to one would write there.
TEST_F(DataFolderWin, FileWithASecondName_IsNeitherAppendedToNorReplaced) {
  auto folder = Folder::open_private(data, "logs", 0755);
  ASSERT_TRUE(folder) << folder.error();
  const auto elsewhere = dir.path() / L"outro.txt";
  std::ofstream(elsewhere) << "x";
  ASSERT_TRUE(CreateHardLinkW((data / L"logs" / L"helper.log").c_str(), elsewhere.c_str(), nullptr));
  EXPECT_FALSE(folder->append("helper.log", "linha\n", 0644));
  EXPECT_FALSE(folder->size("helper.log"));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}

// Everyone's write on any level from the one above the data folder down is refused by open_private
// and by the check at start; install takes it back, unless a file there may be changed by others.
TEST_F(DataFolderWin, WritableByOthers_RefusedThenMendedByInstall) {
  ASSERT_TRUE(Folder::open_private(data, "logs", 0755));
  ASSERT_TRUE(Folder::open_private(data, "tunnel", 0700));
  for (const auto& level : {data.parent_path(), data, data / L"logs", data / L"tunnel"}) {
    ASSERT_TRUE(wintest::grant_everyone_full_control(level));
    const std::string expected = "pasta gravável por outros usuários: " + u8(level) + " (Todos)";
    if (level.filename() != L"logs" && level.filename() != L"tunnel") {
      const auto opened = Folder::open_private(data, "", 0755);
      ASSERT_FALSE(opened) << u8(level);
      EXPECT_EQ(opened.error(), expected);
    }
    const auto checked = check_data_tree(data);
    ASSERT_FALSE(checked) << u8(level);
    EXPECT_EQ(checked.error(), expected);
    // The log still reaches the administrator.
    EXPECT_TRUE(Folder::open_for_log(data, "logs", 0755)) << u8(level);
    ASSERT_TRUE(wintest::keep_to_administrators(level));
  }
  for (const auto& level : {data.parent_path(), data, data / L"logs", data / L"tunnel"})
    ASSERT_TRUE(wintest::grant_everyone_full_control(level));

  const auto policy = data / L"policy.json";
  std::ofstream(policy) << "{}";
  ASSERT_TRUE(wintest::grant_everyone_full_control(policy));
  const auto refused = secure_data_tree(data, "tunnel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "arquivo gravável por outros usuários: " + u8(policy) + " (Todos)");
  EXPECT_TRUE(wintest::everyone_may_write(data));  // nothing changed

  // The administrator removes it (Wine keeps a file's DACL as it was while its folder lets Everyone
  // write, whatever DACL is set on it).
  ASSERT_TRUE(fs::remove(policy));
  const auto mended = secure_data_tree(data, "tunnel");
  EXPECT_TRUE(mended) << mended.error();
  for (const auto& level : {data.parent_path(), data, data / L"logs", data / L"tunnel"})
    EXPECT_FALSE(wintest::everyone_may_write(level)) << u8(level);
  EXPECT_TRUE(check_data_tree(data));
}

TEST_F(DataFolderWin, APlainFileInPlaceOfALevel_IsNotAFolder) {
  fs::create_directories(data);
  std::ofstream(data / L"logs") << "x";
  const auto opened = Folder::open_private(data, "logs", 0755);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), u8(data / L"logs") + ": não é uma pasta");
}

TEST_F(DataFolderWin, Purge_RemovesTheTreeAndTheEmptyFolderAbove) {
  ASSERT_TRUE(Folder::open_private(data, "logs", 0755));
  ASSERT_TRUE(Folder::open_private(data, "tunnel", 0700));
  fs::create_directories(data / L"a" / L"b");
  std::ofstream(data / L"a" / L"b" / L"c.txt") << "x";
  std::ofstream(data / L"policy.json") << "{}";
  SetFileAttributesW((data / L"policy.json").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(remove_data_tree(data));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(data.parent_path()));
  EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace tavo::helper
