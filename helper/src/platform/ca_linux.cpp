// The root store on Linux: the CA file in the local certificates folder of ca-certificates, and
// update-ca-certificates to rebuild the system bundle from it. A test store is a private copy of
// that layout that the same tool is pointed at, so tests never touch the machine's trust.
#include <fstream>
#include <sstream>
#include <system_error>

#include "helper/src/ca.h"
#include "helper/src/crypto.h"
#include "helper/src/data_folder.h"

namespace tavo::helper {
namespace fs = std::filesystem;

namespace {

struct StoreLayout {
  fs::path local_dir;  // certificates added by the administrator (one .crt file each)
  fs::path bundle;     // the bundle every TLS client on the machine reads
  std::vector<std::string> tool_args;
};

StoreLayout layout(const HelperContext& context) {
  if (!context.trust_store_for_test)
    return {"/usr/local/share/ca-certificates", "/etc/ssl/certs/ca-certificates.crt", {}};
  const fs::path& root = *context.trust_store_for_test;
  std::error_code ec;
  for (const char* d : {"local", "certs", "share", "hooks"}) fs::create_directories(root / d, ec);
  if (!fs::exists(root / "ca-certificates.conf", ec)) std::ofstream(root / "ca-certificates.conf").flush();
  return {root / "local",
          root / "certs" / "ca-certificates.crt",
          {"--certsconf", (root / "ca-certificates.conf").string(), "--certsdir", (root / "share").string(),
           "--localcertsdir", (root / "local").string(), "--etccertsdir", (root / "certs").string(),
           "--hooksdir", (root / "hooks").string()}};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool holds(const fs::path& pem_file, std::string_view thumbprint) {
  const auto certificates = pem_certificates(read_all(pem_file));
  if (!certificates) return false;
  for (const auto& der : *certificates)
    if (sha1_hex_upper(der) == thumbprint) return true;
  return false;
}

// It rebuilds the whole bundle and runs its hooks (Java's key store among them): seconds on a slow
// machine, well within the default limit.
CommandOutcome update_store(const StoreLayout& store, bool fresh, const HelperContext& context) {
  auto args = store.tool_args;
  if (fresh) args.insert(args.begin(), "--fresh");
  return run_command("update-ca-certificates", args, context.tool_limit(COMMAND_TIME_LIMIT));
}

}  // namespace

CommandOutcome root_store_add(const HelperContext& context, std::string_view pem) {
  const auto store = layout(context);
  std::error_code ec;
  fs::create_directories(store.local_dir, ec);
  const auto folder = Folder::open_system(store.local_dir);
  if (!folder || !folder->write_file(CA_FILE_NAME, pem, 0644))
    return {false, "não foi possível gravar a CA em " + store.local_dir.string()};
  return update_store(store, false, context);
}

bool root_store_contains(const HelperContext& context, std::string_view thumbprint) {
  return holds(layout(context).bundle, thumbprint);
}

void root_store_remove(const HelperContext& context, std::string_view thumbprint) {
  const auto store = layout(context);
  std::error_code ec;
  bool removed = false;
  for (fs::directory_iterator it(store.local_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".crt" && holds(it->path(), thumbprint)) {
      std::error_code rm;
      removed = fs::remove(it->path(), rm) || removed;
    }
  }
  // --fresh also drops the hash link that pointed at the removed file.
  if (removed) (void)update_store(store, true, context);
}

}  // namespace tavo::helper
