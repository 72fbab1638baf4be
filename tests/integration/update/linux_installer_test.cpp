// The Linux update installer as the release script makes it, run as the client starts it: the
// package it carries reaches the elevation step whole, and every way it can fail is said in one
// line of its record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/run_command.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

class LinuxInstaller : public ::testing::Test {
 public:
  void SetUp() override {
    // A real, small package: what it holds does not matter to the installer.
    const auto tree = dir / "tree";
    fs::create_directories(tree / "DEBIAN");
    test::write_file(tree / "DEBIAN" / "control",
                     "Package: varnel-tavo-teste\nVersion: 1.3.0\nArchitecture: all\n"
                     "Maintainer: Varnel TI <ti@varnel.com.br>\nDescription: teste\n");
    const auto built =
        run_command("dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
    ASSERT_TRUE(built.success) << built.output;
    const auto made = run_command("sh", {TAVO_UPDATE_ASSEMBLER, deb.string(), "1.3.0", installer.string()});
    ASSERT_TRUE(made.success) << made.output;
    env.set("TAVO_UPDATE_ELEVATION_FOR_TEST", TAVO_ELEVATION_STANDIN);
    env.set("TAVO_ELEVATION_RECORD", (dir / "elevation.txt").string());
    env.unset("TAVO_UPDATE_PARENT_PID");
    env.unset("TAVO_UPDATE_DIR");
  }

  std::string record() const { return test::read_file(dir / "instalador-registro.txt"); }

  test::TempDir dir;
  fs::path deb = dir / "varnel-tavo-teste_1.3.0_all.deb";
  fs::path installer = dir / "VarnelTavo-1.3.0-instalador";
  test::ScopedEnv env;
};

TEST_F(LinuxInstaller, ThePackageReachesTheElevatedInstallWhole) {
  // Bytes after the package (padding on the wire, say) are not part of it.
  std::ofstream(installer, std::ios::binary | std::ios::app) << std::string(5000, '\0');
  const auto r = run_command(installer.string(), {});
  EXPECT_TRUE(r.success) << r.output;
  const auto text = record();
  EXPECT_TRUE(text.starts_with("instalador executado: versão 1.3.0, pid ")) << text;
  EXPECT_TRUE(text.ends_with(", cliente nenhum\nversão 1.3.0 instalada\n")) << text;
  const auto elevated = test::read_file(dir / "elevation.txt");
  EXPECT_TRUE(elevated.starts_with("/usr/bin/env DEBIAN_FRONTEND=noninteractive ")) << elevated;
  EXPECT_NE(elevated.find("apt-get install -y --allow-downgrades /"), std::string::npos) << elevated;
  EXPECT_EQ(test::read_file(dir / "elevation.txt.deb"), test::read_file(deb));
}

TEST_F(LinuxInstaller, EachFailureIsOneLineAndEndsWithOne) {
  struct Case {
    const char* name;
    std::function<void(LinuxInstaller&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the administrator refuses", [](LinuxInstaller& t) { t.env.set("TAVO_ELEVATION_EXIT", "126"); },
       "Não foi possível instalar a versão 1.3.0: a permissão de administrador foi recusada."},
      {"the package manager fails", [](LinuxInstaller& t) { t.env.set("TAVO_ELEVATION_EXIT", "100"); },
       "Não foi possível instalar a versão 1.3.0: a instalação do pacote falhou (código 100; detalhes em "},
      {"the download was cut short",
       [](LinuxInstaller& t) { fs::resize_file(t.installer, fs::file_size(t.installer) - 10); },
       "Não foi possível instalar a versão 1.3.0: o instalador está incompleto."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "instalador-registro.txt");
    const auto saved = test::read_file(installer);
    c.arrange(*this);
    const auto r = run_command(installer.string(), {});
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.output.starts_with(c.line)) << r.output;
    const auto text = record();
    EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("instalada"), std::string::npos) << text;
    env.set("TAVO_ELEVATION_EXIT", "0");
    test::write_file(installer, saved);
    fs::permissions(installer, fs::perms::owner_all);
  }
}

// Without the stand-in and without root, the installer asks pkexec; where there is none it says so.
TEST_F(LinuxInstaller, WithoutPkexecAUserIsToldWhatIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "trocar de usuário exige root; teste ignorado";
  env.unset("TAVO_UPDATE_ELEVATION_FOR_TEST");
  fs::permissions(dir.path(), fs::perms(0777));
  fs::permissions(installer, fs::perms(0755));
  // A PATH with the tools the installer needs and no pkexec.
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  for (const std::string tool :
       {"sh", "dirname", "basename", "readlink", "awk", "tail", "head", "wc", "mktemp", "rm", "id"}) {
    const auto found = run_command("sh", {"-c", "command -v " + tool});
    ASSERT_TRUE(found.success) << tool;
    fs::create_symlink(found.output, bin / tool);
  }
  const auto r = run_command("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                         "PATH=" + bin.string(), installer.string()});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(
      r.output,
      "Não foi possível instalar a versão 1.3.0: falta o pkexec, que pede a permissão de administrador.");
}

}  // namespace
}  // namespace tavo
