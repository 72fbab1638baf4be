// The updater and update_install against tavo-devserver over real TLS, with the real minisign
// signatures and the real installer started at the end.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/devserver.h"
#include "tests/support/update_rig.h"

namespace tavo {
namespace {

// Drives the updater through its check and install tasks against a local test server, with
// recording doubles for the window shell and the helper. The Updates fixture owns the server, the
// executors, the doubles and a temporary folder, and deps() bundles them for each run. A test
// first sets the server's switches through control(), then calls check() or install(), then reads
// what the doubles, the log list and the download folder hold. The size below goes to the server
// as the package size, and the installed file must match it.
constexpr std::uint64_t kPackageSize = 200000;

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Updates : public ::testing::Test, protected test::UpdateRig {
 protected:
  // The installer started at the end is the real one: its step that would install the package on
  // this machine as root is stood in for.
  test::ScopedEnv elevation;
  Updates() {
    elevation.set("TAVO_UPDATE_ELEVATION_FOR_TEST", TAVO_ELEVATION_STANDIN);
    elevation.unset("TAVO_ELEVATION_RECORD");
  }
  test::DevServer server{
      test::DevServer::Options{.extra_args = {"--update-package-size", std::to_string(kPackageSize)}}};
  test::TempDir dir;
  std::filesystem::path downloads = dir / "updates";

  ~Updates() override {
    stop_pool();
    // An installer that was started reads its own file while it runs: it ends before its folder goes.
    for (int i = 0; i < 500 && installer_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool installer_running() const {
    const auto record = downloads / "instalador-registro.txt";
    if (!std::filesystem::exists(record)) return false;
    const auto text = test::read_file(record);
    return text.find("instalada\n") == std::string::npos &&
           text.find("Não foi possível") == std::string::npos;
  }

  UpdaterConfig config() override {
    return UpdaterConfig{.endpoint = "https://" + std::string(build::CLOUD_HOST) +
                                     "/api/updates/linux/latest.json?current={{current_version}}",
                         .public_key = std::string(build::UPDATE_PUBLIC_KEY),
                         .current_version = "1.2.5",
                         .download_dir = downloads,
                         .connect_timeout = std::chrono::seconds(5),
                         .stall = std::chrono::seconds(5),
                         .target = server.target()};
  }
  // The installer's own record of its run; its script is read while it runs, so a test that started
  // it waits for this before its folder goes.
  std::string installer_record() {
    const auto record = downloads / "instalador-registro.txt";
    for (int i = 0; i < 500 && (!std::filesystem::exists(record) || installer_running()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return test::read_file(record);
  }
};

TEST_F(Updates, Check_AgainstTheSwitches) {
  struct Case {
    const char* name;
    json::Value control;
    bool available;
    bool mandatory;
    const char* error;  // part of "error"
  };
  const Case cases[] = {
      {"newer version", json::Value::object(), true, false, ""},
      {"no newer version", {{"version", "1.2.5"}}, false, false, ""},
      {"older pre-release of the same", {{"version", "1.2.5-rc.1"}}, false, false, ""},
      {"mandatory true", {{"mandatory", true}}, true, true, ""},
      {"mandatory as text", {{"mandatory", "true"}}, true, false, ""},
      {"bad version text", {{"version", "1.3"}}, false, false, "versão inválida no documento de versão: 1.3"},
      {"bad pub_date",
       {{"pub_date", "ontem"}},
       false,
       false,
       "data de publicação inválida no documento de versão: ontem"},
      {"document 404",
       {{"document_status", 404}},
       false,
       false,
       "servidor de atualização respondeu HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value control = c.control;
    control["reset"] = true;
    server.control("update", control);
    const json::Value r = check();
    EXPECT_EQ(r["available"], c.available) << r.dump();
    EXPECT_EQ(r["mandatory"], c.mandatory);
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
    if (c.available) {
      EXPECT_EQ(r["version"], "1.3.0");
    }
  }
}

TEST_F(Updates, Install_DownloadsWithProgressVerifiesAndStartsTheInstaller) {
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ended, 1);
  const auto progress = shell.progress();
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), "baixando 0");
  EXPECT_EQ(progress[progress.size() - 3], "baixando 100");
  EXPECT_EQ(progress[progress.size() - 2], "parando 100");
  EXPECT_EQ(progress.back(), "instalando 100");
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0], Request::tunnel_down());

  // The installer ran (it records so beside itself) from its final, runnable name.
  const auto record = installer_record();
  EXPECT_NE(record.find("instalador executado: versão 1.3.0"), std::string::npos) << record;
  EXPECT_NE(record.find("\nversão 1.3.0 instalada\n"), std::string::npos) << record;
  const auto installer = downloads / "VarnelTavo-1.3.0-instalador";
  struct stat st{};
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::file_size(installer), kPackageSize);
  struct stat folder{};
  ASSERT_EQ(::stat(downloads.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(Updates, Install_NoLength_OnlyTheFirstDownloadMessage) {
  server.control("update", {{"content_length", false}});
  ASSERT_TRUE(install());
  // Without a length no percentage can be worked out, so the whole list is compared: nothing comes
  // between the first message and the stop.
  EXPECT_EQ(shell.progress(), (std::vector<std::string>{"baixando 0", "parando 100", "instalando 100"}));
  EXPECT_FALSE(installer_record().empty());
}

TEST_F(Updates, Install_SlowDownloadAndHttpsRedirect_Succeed) {
  server.control("update", {{"delivery", "slow"}, {"redirect", "https"}});
  ASSERT_TRUE(install());
  const auto progress = shell.progress();
  // 4 KiB pieces of 200 kB: about fifty percentages, each sent once, in order.
  ASSERT_GT(progress.size(), 40u);
  // The last two entries are the stop and install stages; what remains is the download alone.
  std::vector<std::string> downloads_sent(progress.begin(), progress.end() - 2);
  EXPECT_EQ(downloads_sent.back(), "baixando 100");
  std::vector<int> percents;
  // Takes the number after the space: in "baixando 42" the space is at index 8, so parsing starts
  // at index 9.
  for (const auto& p : downloads_sent) percents.push_back(std::stoi(p.substr(p.find(' ') + 1)));
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // Sorted and without equal neighbours means strictly rising. The search starts at the second
  // entry, so the opening 0 may be followed by another 0.
  EXPECT_EQ(std::adjacent_find(percents.begin() + 1, percents.end()), percents.end());
  EXPECT_FALSE(installer_record().empty());
}

TEST_F(Updates, Install_FailuresEndInErroWithTheTunnelUp) {
  struct Case {
    const char* name;
    json::Value control;
    const char* error;
  };
  const Case cases[] = {
      {"another key",
       {{"package", "other-key"}},
       "assinatura da atualização inválida (assinada com outra chave)"},
      {"tampered package", {{"package", "tampered"}}, "assinatura da atualização inválida"},
      // An old package, validly signed, served under a newer version: its signed comment says 1.3.0.
      {"old package replayed as newer",
       {{"version", "1.4.0"}},
       "assinatura da atualização inválida (pacote da versão 1.3.0 oferecido como 1.4.0)"},
      {"signed before the comment named version and platform",
       {{"package", "old-format"}},
       "pacote assinado no formato antigo: o comentário confiável da assinatura não traz "
       "\"varnel-tavo <versão> <plataforma>\""},
      {"package 404", {{"package_status", 404}}, "falha ao baixar a atualização: HTTP 404"},
      {"broken download", {{"delivery", "broken"}}, "falha ao baixar a atualização: "},
      {"broken download without length",
       {{"delivery", "broken"}, {"content_length", false}},
       "falha ao baixar a atualização: "},
      {"redirect to http", {{"redirect", "http"}}, "falha ao baixar a atualização: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value control = c.control;
    control["reset"] = true;
    server.control("update", control);
    const auto before = shell.progress().size();
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    const auto progress = shell.progress();
    EXPECT_EQ(progress.back(), "erro 0");
    EXPECT_EQ(shell.messages().back(), "Não foi possível atualizar: " + result.error());
    EXPECT_EQ(
        std::count(progress.begin() + static_cast<std::ptrdiff_t>(before), progress.end(), "parando 100"), 0);
    EXPECT_TRUE(helper.requests().empty());
    EXPECT_TRUE(shared.wake.try_consume());
    EXPECT_EQ(logs.back(), "atualização falhou ao baixar/conferir: " + result.error());
    EXPECT_TRUE(files_in(downloads).empty()) << files_in(downloads).front();
  }
  EXPECT_EQ(ended, 0);
}

// A process of the same user changes the download folder between the verification and the start:
// the installer that runs is the one verified.
TEST_F(Updates, PackageSwappedAfterVerification_TheVerifiedOneRuns) {
  const auto swapped = downloads / "trocado.txt";
  const std::string impostor = "#!/bin/sh\necho trocado > '" + swapped.string() + "'\n";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> swap;
  };
  const Case cases[] = {
      {"rewritten in place", [&](const std::filesystem::path& file) { test::write_file(file, impostor); }},
      {"replaced under its name",
       [&](const std::filesystem::path& file) {
         const auto other = file.parent_path() / ".outro";
         test::write_file(other, impostor);
         std::filesystem::permissions(other, std::filesystem::perms::owner_all);
         std::filesystem::rename(other, file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = build_updater(config());
    ASSERT_TRUE(updater) << updater.error();
    auto release = (*updater)->check();
    ASSERT_TRUE(release && *release);
    auto package = (*updater)->download(**release, [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(package) << package.error();
    auto verified = (*updater)->verify(**package, **release);
    ASSERT_TRUE(verified) << verified.error();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(downloads))
      if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) c.swap(f);
    auto started = (*updater)->install(**package);
    ASSERT_TRUE(started) << started.error();
    // The real installer records its run; the impostor would have left its mark first.
    const auto record = installer_record();
    EXPECT_NE(record.find("\nversão 1.3.0 instalada\n"), std::string::npos) << record;
    EXPECT_FALSE(std::filesystem::exists(swapped)) << test::read_file(swapped);
    std::filesystem::remove_all(downloads);
  }
}

// A private mount namespace lets the test give the download folder a small or read-only file system.
bool private_mounts() {
  // The checks run left to right and stop at the first failure. Marking the whole tree private
  // after unshare keeps later mounts from spreading back to the system's namespace.
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(Updates, Install_FullOrReadOnlyFolder_LosesNothing) {
  // A mount namespace belongs to the thread that made it: the updater runs on this one.
  if (!private_mounts()) GTEST_SKIP() << "needs root for a private mount namespace";
  blocking = io.get_executor();
  struct Case {
    const char* name;
    unsigned long flags;
    const char* options;
    const char* error;
  };
  // The download reaches the disk in pieces of 128 KiB: the package of 200 kB fills 64 KiB at its
  // first write, 192 KiB only at its last.
  const Case cases[] = {
      {"full at the first write", 0, "size=64k,mode=0700", "não foi possível gravar a atualização em "},
      {"full at the last write", 0, "size=192k,mode=0700", "não foi possível gravar a atualização em "},
      {"read-only", MS_RDONLY, "size=64k,mode=0700", "não foi possível criar o arquivo da atualização em "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(downloads);
    ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", c.flags, c.options), 0) << std::strerror(errno);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_TRUE(files_in(downloads).empty());
    EXPECT_TRUE(helper.requests().empty());
    ASSERT_EQ(::umount(downloads.c_str()), 0);
  }
}

}  // namespace
}  // namespace tavo
