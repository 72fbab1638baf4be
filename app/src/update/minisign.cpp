// Minisign key and signature files, and their verification on OpenSSL.
#include "app/src/update/minisign.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "app/src/update/release.h"
#include "common/base64.h"
#include "common/path_text.h"
#include "common/text.h"

namespace tavo {
namespace {

// Reads minisign keys and signatures from text and checks signed data against them in a fixed
// order: key id, then the signature over the data or its BLAKE2b-512 digest, then the global
// signature over that signature and the trusted comment. Checking a file wraps its stream in a
// reader and joins the reader path; data already in memory takes a parallel path that ends in the
// same two Ed25519 checks. The package stamp functions only read the comment's text and check no
// signature, so their answer means something only after verification has succeeded.
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is, byte for byte, the comment that
// the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kBadSignature = "assinatura da atualização inválida";

// The views point into `text`, which must outlive them. One CR before each line feed is dropped,
// and so are blank lines at the end, but blank lines in between stay and count: "a\r\n\nb\n\n"
// gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end on a last line that has no line feed.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::optional<std::string> decode(std::string_view line) { return base64_decode(text::trim(line)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A key or context that OpenSSL can't set up gives false as well, so callers report it in the same
// way as a wrong signature.
bool ed25519_verify(const MinisignKey& key, std::span<const std::uint8_t, 64> sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes no separate
  // digest for it.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Compared with 1 because OpenSSL may also return a negative number for an error, which would
  // count as true if used as a bool.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The signed message is the 64 raw signature bytes followed by the comment without its prefix, so
// a 30-character comment makes 94 bytes. Including the signature ties the comment to this one
// package: it can't be moved to another.
std::expected<void, std::string> check_global(const MinisignKey& key, const MinisignSignature& s) {
  std::string message(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  message += s.trusted_comment;
  if (!ed25519_verify(key, s.global_signature, message))
    return std::unexpected(std::string(kBadSignature) + " (comentário confiável adulterado)");
  return {};
}

// The id only tells which key was meant and proves nothing by itself. Comparing it first gives a
// clearer message than a failed signature would.
std::expected<void, std::string> check_key_id(const MinisignKey& key, const MinisignSignature& s) {
  if (key.key_id != s.key_id)
    return std::unexpected(std::string(kBadSignature) + " (assinada com outra chave)");
  return {};
}

// BLAKE2b-512 of everything the reader gives, 64 KiB at a time.
std::expected<std::array<std::uint8_t, 64>, std::string> blake2b_reader(const MinisignReader& read) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("BLAKE2b indisponível"));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // A short count is not the end, only 0 is: 150000 bytes from a reader that fills the buffer
    // arrive as 65536, 65536 and 18928, then 0.
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
  }
  // BLAKE2b-512 gives exactly 64 bytes, the size of the array, so `len` is not looked at.
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

// Gathers the data until the reader returns 0, so memory use grows with the package; an error
// midway discards what was gathered.
std::expected<std::string, std::string> read_whole(const MinisignReader& read) {
  std::string data;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    data.append(buffer.data(), *n);
  }
}

std::array<std::uint8_t, 64> blake2b_bytes(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
  return digest;
}

// `message` is what was signed directly: the 64-byte digest for a prehashed signature, the data
// itself for a plain one. Both signatures must hold for success.
std::expected<void, std::string> verify_digest_or_data(const MinisignKey& key, const MinisignSignature& s,
                                                       std::string_view message) {
  if (!ed25519_verify(key, s.signature, message)) return std::unexpected(std::string(kBadSignature));
  return check_global(key, s);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  // With the optional comment line gone, exactly one line may remain, so further text after the
  // key is refused.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("chave pública de atualização inválida"));
  auto raw = decode(lines[0]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key, which gives the offsets 2 and
  // 10 below. The size check must come before the copies, as memcpy checks nothing.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("chave pública de atualização inválida"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

// Two layers of base64: the outer one holds the whole key file, and the key line inside it is
// decoded again by parse_minisign_key.
std::expected<MinisignKey, std::string> decode_minisign_key(std::string_view base64_file) {
  auto file = base64_decode(text::trim(base64_file));
  if (!file) return std::unexpected(std::string("chave pública de atualização inválida"));
  return parse_minisign_key(*file);
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string invalid = "assinatura da atualização ilegível";
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(invalid);
  auto sig = decode(lines[1]);
  auto global = decode(lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes; the global one is a bare 64-byte signature
  // without algorithm or key id.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(invalid);
  MinisignSignature s;
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  // Only the case of the second letter tells the two modes apart, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") {
    s.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(invalid);
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  std::memcpy(s.global_signature.data(), global->data(), 64);
  // Copied, since the lines are views into the caller's text. Spaces at the end are kept because
  // they are part of the signed bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  return s;
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key, const MinisignSignature& s,
                                                      const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("não foi possível ler o pacote baixado: " + path_text(file));
  return verify_minisign_reader(
      key, s, [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // Reaching the end also sets the stream's fail bit, so only bad() is taken as a read
        // error. The last piece is counted by gcount(), and the call after it reads nothing and
        // returns 0.
        if (in.bad()) return std::unexpected("não foi possível ler o pacote baixado: " + path_text(file));
        return static_cast<std::size_t>(in.gcount());
      });
}

std::expected<void, std::string> verify_minisign_reader(const MinisignKey& key, const MinisignSignature& s,
                                                        const MinisignReader& read) {
  // Checked before the first read, so a package signed with another key fails without being hashed
  // or loaded.
  if (auto id = check_key_id(key, s); !id) return id;
  // The signature's own algorithm letters choose the mode, not the caller. The reader is consumed
  // once in either case.
  if (s.prehashed) {
    auto digest = blake2b_reader(read);
    if (!digest) return std::unexpected(digest.error());
    return verify_digest_or_data(
        key, s, std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
  }
  // Plain Ed25519 signs the whole message at once: the data is read whole.
  auto data = read_whole(read);
  if (!data) return std::unexpected(data.error());
  return verify_digest_or_data(key, s, *data);
}

// Must accept and refuse the same data as verify_minisign_reader: a change to the order or to the
// signed message belongs in both.
std::expected<void, std::string> verify_minisign_bytes(const MinisignKey& key, const MinisignSignature& s,
                                                       std::string_view data) {
  if (auto id = check_key_id(key, s); !id) return id;
  if (s.prehashed) {
    const auto digest = blake2b_bytes(data);
    return verify_digest_or_data(
        key, s, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  return verify_digest_or_data(key, s, data);
}

std::expected<PackageStamp, std::string> parse_package_stamp(std::string_view comment) {
  const auto fields = text::split(comment, ' ');
  // A different first word gets its own message, apart from the one for a stamp that starts
  // correctly but is malformed.
  if (fields.empty() || fields[0] != PACKAGE_STAMP_WORD)
    return std::unexpected(
        std::string("pacote assinado no formato antigo: o comentário confiável da assinatura não traz "
                    "\"varnel-tavo <versão> <plataforma>\""));
  const bool platform_ok =
      fields.size() == 3 && !fields[2].empty() && std::all_of(fields[2].begin(), fields[2].end(), [](char c) {
        // The underscore is needed for names such as "linux-x86_64"; upper-case letters are
        // refused.
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  // platform_ok comes first because it proves there are three fields, and only then may fields[1]
  // be read.
  if (!platform_ok || !parse_semver(fields[1]))
    return std::unexpected(std::string(kBadSignature) +
                           " (comentário confiável fora do formato \"varnel-tavo <versão> <plataforma>\")");
  return PackageStamp{.version = std::string(fields[1]), .platform = std::string(fields[2])};
}

std::expected<void, std::string> check_package_stamp(std::string_view comment, std::string_view version,
                                                     std::string_view platform) {
  auto stamp = parse_package_stamp(comment);
  if (!stamp) return std::unexpected(stamp.error());
  // Compared as text, not by precedence: a stamp of "1.3.0+a" does not match an offered "1.3.0",
  // although compare_semver would rank them equal.
  if (stamp->version != version)
    return std::unexpected(std::string(kBadSignature) + " (pacote da versão " + stamp->version +
                           " oferecido como " + std::string(version) + ")");
  if (stamp->platform != platform)
    return std::unexpected(std::string(kBadSignature) + " (pacote para " + stamp->platform + ", não para " +
                           std::string(platform) + ")");
  return {};
}

}  // namespace tavo
