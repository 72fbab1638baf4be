// The CA operations on top of the root-store backend: the file in the data folder, the thumbprint,
// and the replies.
#include "helper/src/ca.h"

#include "common/base64.h"
#include "common/text.h"
#include "helper/src/crypto.h"
#include "helper/src/data_folder.h"
#include "helper/src/helper_log.h"

namespace tavo::helper {
namespace fs = std::filesystem;

std::expected<std::vector<std::string>, std::string> pem_certificates(std::string_view pem) {
  std::vector<std::string> certificates;
  std::string body;
  bool inside = false;
  while (!pem.empty()) {
    const auto lf = pem.find('\n');
    auto line = pem.substr(0, lf);
    pem.remove_prefix(lf == std::string_view::npos ? pem.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!inside) {
      if (line.starts_with("-----BEGIN CERTIFICATE")) {
        inside = true;
        body.clear();
      }
      continue;
    }
    if (line.starts_with("-----END CERTIFICATE")) {
      auto der = base64_decode(body);
      if (!der || der->empty()) return std::unexpected("certificado PEM inválido");
      certificates.push_back(std::move(*der));
      inside = false;
      continue;
    }
    body += text::trim(line);
  }
  if (inside || certificates.empty()) return std::unexpected("nenhum certificado PEM completo");
  return certificates;
}

std::expected<std::string, std::string> ca_thumbprint(std::string_view pem) {
  auto certificates = pem_certificates(pem);
  if (!certificates) return std::unexpected(certificates.error());
  return sha1_hex_upper(certificates->front());
}

Response install_ca(const HelperContext& context) {
  const auto thumbprint = ca_thumbprint(context.ca_pem);
  if (!thumbprint) return Response::failure("CA embutida inválida");
  // A copy for the administrator's reference; the store gets the embedded text itself, never
  // this file read back.
  const auto folder = Folder::open_private(context.data_dir, "", 0755);
  if (!folder || !folder->write_file(CA_FILE_NAME, context.ca_pem, 0644))
    return Response::failure("Não foi possível gravar a CA");
  const auto added = root_store_add(context, context.ca_pem);
  helper_log("CA " + *thumbprint + ": " + (added.success ? std::string("instalada") : added.output));
  if (added.success) return Response::success("CA instalada");
  return Response::failure("Falha ao instalar a CA: " + added.output);
}

Response ca_installed(const HelperContext& context) {
  const auto thumbprint = ca_thumbprint(context.ca_pem);
  Response r = Response::success("");
  r.data = json::Value::object();
  (*r.data)["installed"] = thumbprint && root_store_contains(context, *thumbprint);
  return r;
}

bool remove_ca(const HelperContext& context) {
  const auto thumbprint = ca_thumbprint(context.ca_pem);
  if (!thumbprint) return false;
  root_store_remove(context, *thumbprint);
  const bool gone = !root_store_contains(context, *thumbprint);
  helper_log("CA " + *thumbprint + ": " + (gone ? "removida" : "ainda instalada após a remoção"));
  return gone;
}

}  // namespace tavo::helper
