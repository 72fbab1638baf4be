// Release documents and signed packages for the client's updater, with switches for every failure.
#include "tools/devserver/update_site.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/run_command.h"

namespace tavo::devserver {
namespace {

// The version the packages are built and signed as; a document offering another one replays them.
constexpr std::string_view kPackageVersion = "1.3.0";

struct Settings {
  std::string version = std::string(kPackageVersion);
  std::string notes = "Versão de demonstração.";
  json::Value pub_date = "2026-12-01T12:00:00Z";  // null: absent
  json::Value mandatory = nullptr;                // null: absent
  std::string package = "good";                   // good | other-key | tampered | old-format
  bool content_length = true;
  std::string delivery = "normal";  // normal | slow | broken
  int package_status = 200;
  int document_status = 200;
  std::string redirect;  // "" | http | https
};

std::string base64_text(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

class UpdateSite {
 public:
  struct Package {
    std::filesystem::path file;
    std::string signature;  // base64 of the .minisig file
    std::uint64_t size = 0;
  };

  std::filesystem::path dir;
  std::map<std::string, Package> packages;  // good, other-key, tampered, old-format[, windows]

  // Runs when the last handler or caller lets go of the site, and also when make_update_site gives
  // up half-way, so partial directories go too. The error_code form keeps a filesystem error from
  // being thrown out of a destructor.
  ~UpdateSite() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Returns a copy, so a request works with one consistent set of switches even if another is
  // stored meanwhile.
  Settings settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(Settings s) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(s);
  }

 private:
  std::mutex mutex_;
  Settings settings_;
};

namespace {

// The client takes a package only when the signed trusted comment names the release's version and
// its platform: "varnel-tavo <version> <platform>".
std::string stamp(std::string_view platform) {
  return "varnel-tavo " + std::string(kPackageVersion) + " " + std::string(platform);
}

std::expected<std::string, std::string> sign(const std::filesystem::path& file, const std::string& key,
                                             const std::string& comment) {
  const std::string sig = file.string() + ".minisig";
  auto out = run_command("minisign", {"-S", "-s", key, "-m", file.string(), "-x", sig, "-t", comment});
  if (!out.success) return std::unexpected("minisign falhou: " + out.output);
  return base64_text(read_all(sig));
}

// A package of its own name: what the demonstration installer installs where nothing stands in for
// the elevation, without touching an installed varnel-tavo.
std::expected<std::filesystem::path, std::string> demo_package(const std::filesystem::path& dir) {
  const auto tree = dir / "pacote-demo";
  const auto doc = tree / "usr" / "share" / "doc" / "varnel-tavo-demo-atualizacao";
  std::error_code ec;
  std::filesystem::create_directories(tree / "DEBIAN", ec);
  std::filesystem::create_directories(doc, ec);
  std::ofstream(tree / "DEBIAN" / "control", std::ios::binary)
      << "Package: varnel-tavo-demo-atualizacao\nVersion: 1.3.0\nArchitecture: all\n"
         "Maintainer: Varnel TI <ti@varnel.com.br>\n"
         "Description: pacote de demonstração do servidor de atualização do Varnel Tavo\n";
  std::ofstream(doc / "LEIA-ME", std::ios::binary) << "Instalado pela atualização de demonstração.\n";
  const auto deb = dir / "varnel-tavo-demo-atualizacao_1.3.0_all.deb";
  const auto built = run_command("dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
  if (!built.success) return std::unexpected("dpkg-deb falhou: " + built.output);
  return deb;
}

// The real Linux installer around `deb`, padded after its end (which it never reads) to `size`.
std::expected<void, std::string> write_package(const std::filesystem::path& file,
                                               const std::filesystem::path& deb, std::uint64_t size) {
  const auto made = run_command("sh", {TAVO_UPDATE_ASSEMBLER, deb.string(), "1.3.0", file.string()});
  if (!made.success) return std::unexpected("o instalador não foi montado: " + made.output);
  std::error_code ec;
  std::uint64_t written = std::filesystem::file_size(file, ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string block(4096, '\0');
  while (written < size) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) return std::unexpected("não foi possível escrever o pacote " + file.string());
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return {};
}

void serve_file(httplib::Response& res, const UpdateSite::Package& pkg, const Settings& s) {
  auto file = std::make_shared<std::ifstream>(pkg.file, std::ios::binary);
  const std::uint64_t size = pkg.size;
  const std::string delivery = s.delivery;
  // Writes the piece at `offset`; false ends the connection. `sent` counts what went out, since
  // a chunked provider gets no offset of its own.
  auto sent = std::make_shared<std::uint64_t>(0);
  // One buffer for the whole response, and the file read on from where it is: the benchmarks
  // measure clients against this server, which should not be the slower side.
  const std::size_t piece = delivery == "slow" ? 4096 : delivery == "broken" ? 65536 : 256 * 1024;
  auto buffer = std::make_shared<std::vector<char>>(piece);
  auto position = std::make_shared<std::uint64_t>(0);
  auto provide = [file, size, delivery, sent, buffer, position](std::uint64_t offset,
                                                                httplib::DataSink& sink) {
    if (delivery == "broken" && offset >= size / 2) return false;  // the connection drops half-way
    if (offset >= size) {
      sink.done();
      return true;
    }
    if (offset != *position) file->seekg(static_cast<std::streamoff>(offset));
    file->read(buffer->data(),
               static_cast<std::streamsize>(std::min<std::uint64_t>(buffer->size(), size - offset)));
    if (delivery == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto n = static_cast<std::size_t>(file->gcount());
    *position = offset + n;
    *sent = offset + n;
    return sink.write(buffer->data(), n);
  };
  if (s.content_length) {
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  } else {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [provide, sent](std::size_t, httplib::DataSink& sink) { return provide(*sent, sink); });
  }
}

}  // namespace

std::expected<std::shared_ptr<UpdateSite>, std::string> make_update_site(const UpdateOptions& options) {
  auto site = std::make_shared<UpdateSite>();
  std::random_device rd;
  site->dir = std::filesystem::temp_directory_path() /
              ("tavo-devserver-updates-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::error_code ec;
  std::filesystem::create_directories(site->dir, ec);
  if (ec) return std::unexpected("não foi possível criar " + site->dir.string());

  const auto good = site->dir / "varnel-tavo-1.3.0-instalador";
  auto deb = options.linux_package.empty()
                 ? demo_package(site->dir)
                 : std::expected<std::filesystem::path, std::string>(options.linux_package);
  if (!deb) return std::unexpected(deb.error());
  if (auto w = write_package(good, *deb, options.package_size); !w) return std::unexpected(w.error());
  auto good_sig = sign(good, options.secret_key, stamp("linux-x86_64"));
  if (!good_sig) return std::unexpected(good_sig.error());

  // The same bytes under another key.
  const auto other_pub = site->dir / "outra.pub";
  const auto other_key = site->dir / "outra.key";
  auto generated =
      run_command("minisign", {"-G", "-W", "-f", "-p", other_pub.string(), "-s", other_key.string()});
  if (!generated.success) return std::unexpected("minisign falhou: " + generated.output);
  const auto other = site->dir / "varnel-tavo-1.3.0-outra-chave";
  std::filesystem::copy_file(good, other, ec);
  auto other_sig = sign(other, other_key.string(), stamp("linux-x86_64"));
  if (!other_sig) return std::unexpected(other_sig.error());

  // The good signature over bytes changed afterwards.
  const auto tampered = site->dir / "varnel-tavo-1.3.0-adulterado";
  std::filesystem::copy_file(good, tampered, ec);
  {
    std::fstream f(tampered, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(20);
    f.put('X');
  }
  // The same bytes under the right key, signed as before the comment carried version and platform.
  const auto old_format = site->dir / "varnel-tavo-1.3.0-formato-antigo";
  std::filesystem::copy_file(good, old_format, ec);
  auto old_sig = sign(old_format, options.secret_key, "Varnel Tavo " + good.filename().string());
  if (!old_sig) return std::unexpected(old_sig.error());
  const auto size = std::filesystem::file_size(good, ec);
  site->packages["good"] = {good, *good_sig, size};
  site->packages["other-key"] = {other, *other_sig, size};
  site->packages["tampered"] = {tampered, *good_sig, size};
  site->packages["old-format"] = {old_format, *old_sig, size};
  if (!options.windows_package.empty()) {
    const auto windows = site->dir / "VarnelTavoSetup-1.3.0.exe";
    std::filesystem::copy_file(options.windows_package, windows, ec);
    if (ec)
      return std::unexpected("não foi possível ler " + options.windows_package.string() + ": " +
                             ec.message());
    auto windows_sig = sign(windows, options.secret_key, stamp("windows-x86_64"));
    if (!windows_sig) return std::unexpected(windows_sig.error());
    site->packages["windows"] = {windows, *windows_sig, std::filesystem::file_size(windows, ec)};
  }
  return site;
}

void mount_update_site(httplib::Server& server, const std::shared_ptr<UpdateSite>& site, const Sites& sites) {
  const std::string cloud = sites.cloud_host;
  server.Get(R"(/api/updates/([a-z0-9_-]+)/latest\.json)",
             [site, cloud](const httplib::Request& req, httplib::Response& res) {
               if (request_host(req) != cloud) return void(res.status = 404);
               const Settings s = site->settings();
               if (s.document_status != 200) {
                 res.status = s.document_status;
                 res.set_content("indisponível", "text/plain");
                 return;
               }
               const auto& pkg = site->packages.at(s.package);
               const std::string url = "https://" + req.get_header_value("Host") + "/api/updates/pkg/" +
                                       pkg.file.filename().string();
               json::Value entry = {{"url", url}, {"signature", pkg.signature}};
               json::Value doc = json::Value::object();
               doc["version"] = s.version;
               doc["notes"] = s.notes;
               if (!s.pub_date.is_null()) doc["pub_date"] = s.pub_date;
               if (!s.mandatory.is_null()) doc["mandatory"] = s.mandatory;
               json::Value windows = entry;
               if (s.package == "good" && site->packages.contains("windows")) {
                 const auto& installer = site->packages.at("windows");
                 windows = {{"url", "https://" + req.get_header_value("Host") + "/api/updates/pkg/" +
                                        installer.file.filename().string()},
                            {"signature", installer.signature}};
               }
               doc["platforms"] = {{"linux-x86_64", entry}, {"windows-x86_64", windows}};
               res.set_content(json::write_compact(doc), "application/json");
             });
  server.Get(R"(/api/updates/pkg/([A-Za-z0-9._-]+))", [site, cloud](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (request_host(req) != cloud) return void(res.status = 404);
    const Settings s = site->settings();
    const std::string name = req.matches[1];
    if (s.redirect == "http" || s.redirect == "https") {
      if (!req.has_param("moved")) {
        res.status = 302;
        res.set_header("Location", s.redirect + "://" + req.get_header_value("Host") + req.path + "?moved=1");
        return;
      }
    }
    if (s.package_status != 200) {
      res.status = s.package_status;
      res.set_content("não encontrado", "text/plain");
      return;
    }
    for (const auto& [kind, pkg] : site->packages) {
      if (pkg.file.filename() == name) return serve_file(res, pkg, s);
    }
    res.status = 404;
  });
}

void mount_update_control(httplib::Server& control, const std::shared_ptr<UpdateSite>& site) {
  control.Post("/_control/update", [site](const httplib::Request& req, httplib::Response& res) {
    auto fail = [&res](const std::string& message) {
      res.status = 400;
      res.set_content(json::write_compact({{"error", message}}), "application/json");
    };
    auto doc = req.body.empty() ? std::expected<json::Value, std::string>(json::Value::object())
                                : json::parse_strict(req.body);
    if (!doc || !doc->is_object()) return fail(doc ? "esperado um objeto JSON" : doc.error());
    const auto reset = doc->find("reset");
    Settings s =
        reset != doc->end() && reset->is_boolean() && reset->get<bool>() ? Settings{} : site->settings();
    json::ObjectReader r(*doc);
    r.optional("version", s.version);
    r.optional("notes", s.notes);
    r.optional("package", s.package);
    r.optional("content_length", s.content_length);
    r.optional("delivery", s.delivery);
    std::int64_t status = s.package_status;
    r.optional("package_status", status);
    std::int64_t doc_status = s.document_status;
    r.optional("document_status", doc_status);
    r.optional("redirect", s.redirect);
    if (!r.ok()) return fail(r.error());
    if (doc->contains("pub_date")) s.pub_date = (*doc)["pub_date"];
    if (doc->contains("mandatory")) s.mandatory = (*doc)["mandatory"];
    s.package_status = static_cast<int>(status);
    s.document_status = static_cast<int>(doc_status);
    if (!site->packages.contains(s.package)) return fail("pacote desconhecido: " + s.package);
    site->set(std::move(s));
    res.set_content(R"({"ok":true})", "application/json");
  });
}

}  // namespace tavo::devserver
