// The updater on libcurl and the minisign verifier.
#include "app/src/update/updater.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/src/update/minisign.h"
#include "common/base64.h"
#include "common/path_text.h"
#include "common/paths.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// Carries an update through check, download, verify and install, in that order. The release from
// the check supplies the address and signature for the next steps, and the Package carries the
// file's state between them: a partial path after download, an installer path only after
// verification. Installing depends on that second path, so an unverified package cannot be
// started. Configuration and key are fixed when the updater is built, and failures are returned as
// text for the user.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// What the download gathers before each write to disk: eight TLS records.
constexpr std::size_t kWriteSize = 128 * 1024;

std::string transfer_error(const HttpError& e) { return e.display.empty() ? e.detail : e.display; }

class CurlUpdater final : public Updater {
 public:
  CurlUpdater(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {}

  std::expected<std::optional<Release>, std::string> check() override {
    auto current = parse_semver(config_.current_version);
    if (!current) return std::unexpected("versão atual inválida: " + config_.current_version);
    auto client = update_client(config_.connect_timeout, config_.stall, config_.target);
    if (!client) return std::unexpected(client.error());
    HttpRequest request{.url = replace_all(config_.endpoint, "{{current_version}}", config_.current_version),
                        .headers = {"Accept: application/json"}};
    auto response = client->send(request);
    if (!response)
      return std::unexpected("servidor de atualização inacessível: " + transfer_error(response.error()));
    if (response->status == 204) return std::nullopt;  // "nothing for you" in the usual update servers
    if (response->status != 200)
      return std::unexpected("servidor de atualização respondeu HTTP " + std::to_string(response->status));
    auto release = parse_release(response->body, update_platform_key());
    if (!release) return std::unexpected(release.error());
    // parse_release accepts only a semantic version, so this reads.
    const auto offered = parse_semver(release->version);
    if (!offered) return std::unexpected("versão oferecida inválida: " + release->version);
    if (compare_semver(*offered, *current) <= 0) return std::nullopt;
    return std::move(*release);
  }

  std::expected<std::unique_ptr<Package>, std::string> download(const Release& release,
                                                                const ChunkProgress& progress) override {
    if (auto dir = prepare_private_dir(config_.download_dir); !dir) return std::unexpected(dir.error());
    auto partial = create_private_file(config_.download_dir, ".baixando-");
    if (!partial) return std::unexpected(partial.error());
    // From here on the partial file goes away with the package on every failure.
    auto package = std::make_unique<Package>(*partial, release.version);
    // Opened as it was created, empty, without truncating: ext4 takes the truncation of a file to
    // empty as a replacement of its content and, on close, starts writing all of it to disk while
    // the caller waits (its auto_da_alloc): 5 ms for 100 MB, 20-60 ms for 400 MB here.
    std::fstream out(*partial, std::ios::binary | std::ios::in | std::ios::out);
    if (!out) return std::unexpected("não foi possível gravar a atualização em " + partial->string());

    auto client = update_client(config_.connect_timeout, config_.stall, config_.target);
    if (!client) return std::unexpected(client.error());
    // The body arrives in TLS records of at most 16 KiB; gathered here it reaches the disk in a few
    // large writes instead of one system call per record, and memory stays bounded by the buffer.
    std::vector<char> pending;
    pending.reserve(kWriteSize);
    auto flush = [&] {
      out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
      pending.clear();
      return static_cast<bool>(out);
    };
    bool write_failed = false;
    HttpRequest request{
        .url = release.url,
        .on_chunk =
            [&](std::string_view chunk, std::optional<std::uint64_t> total) {
              if (pending.size() + chunk.size() > kWriteSize && !flush()) {
                write_failed = true;
                return false;
              }
              pending.insert(pending.end(), chunk.begin(), chunk.end());
              progress(chunk.size(), total);
              return true;
            },
        .chunks_of_success_only = true,
    };
    auto response = client->send(request);
    if (!write_failed && !pending.empty() && !flush()) write_failed = true;
    if (write_failed) return std::unexpected(write_error(*partial));
    if (!response)
      return std::unexpected("falha ao baixar a atualização: " + transfer_error(response.error()));
    if (response->status < 200 || response->status > 299)
      return std::unexpected("falha ao baixar a atualização: HTTP " + std::to_string(response->status));
    out.close();
    if (!out) return std::unexpected(write_error(*partial));
    return package;
  }

  std::expected<void, std::string> verify(Package& package, const Release& release) override {
    auto sig_file = base64_decode(release.signature);
    if (!sig_file) return std::unexpected(std::string("assinatura da atualização ilegível"));
    auto signature = parse_minisign_signature(*sig_file);
    if (!signature) return std::unexpected(signature.error());
    // Verified and later started from one opening: a file swapped in under the name meanwhile is
    // neither checked nor run.
    auto held = hold_package(package.partial_path());
    if (!held) return std::unexpected(held.error());
    package.hold(std::move(*held));
    HeldPackage& file = *package.held();
    if (auto ok = verify_minisign_reader(key_, *signature,
                                         [&file](std::span<char> into) { return file.read(into); });
        !ok)
      return ok;
    // The trusted comment is signed too: it names the version and platform this package is for.
    if (auto stamped =
            check_package_stamp(signature->trusted_comment, release.version, update_platform_key());
        !stamped)
      return stamped;
    const auto final_path = config_.download_dir / ("VarnelTavo-" + release.version + "-instalador");
    if (auto moved = make_runnable(file, package.partial_path(), final_path); !moved) return moved;
    package.set_installer(final_path);
    return {};
  }

  std::expected<void, std::string> install(const Package& package) override {
    const auto& installer = package.installer();
    if (!installer || package.held() == nullptr) return std::unexpected(std::string("pacote não conferido"));
    return start_installer(*package.held(), *installer, config_.download_dir);
  }

 private:
  static std::string write_error(const std::filesystem::path& path) {
    return "não foi possível gravar a atualização em " + path_text(path.parent_path()) +
           " (disco cheio ou sem permissão)";
  }

  UpdaterConfig config_;
  MinisignKey key_;
};

}  // namespace

std::filesystem::path default_update_dir() { return log_dir().parent_path() / "updates"; }

// Timeouts and target are not set here and keep the defaults of the struct.
UpdaterConfig UpdaterConfig::product() {
  return UpdaterConfig{.endpoint = std::string(build::UPDATE_ENDPOINT),
                       .public_key = std::string(build::UPDATE_PUBLIC_KEY),
                       .current_version = std::string(build::VERSION),
                       .download_dir = default_update_dir()};
}

Package::~Package() {
  held_.reset();  // Windows refuses to delete a file that is still held
  std::error_code ec;
  std::filesystem::remove(partial_, ec);  // gone already when it was renamed
}

std::expected<std::unique_ptr<Updater>, std::string> build_updater(UpdaterConfig config) {
  if (!config.endpoint.starts_with("https://"))
    return std::unexpected("endereço de atualização inválido: " + config.endpoint);
  auto key = decode_minisign_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  if (config.download_dir.empty()) return std::unexpected(std::string("pasta de download não definida"));
  return std::make_unique<CurlUpdater>(std::move(config), *key);
}

}  // namespace tavo
