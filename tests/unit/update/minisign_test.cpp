// Minisign verification against signatures made by the minisign tool.
#include <gtest/gtest.h>

#include "app/src/update/minisign.h"
#include "common/base64.h"
#include "tavo/build_config.h"
#include "tests/support/minisign_tool.h"

namespace tavo {
namespace {

// Replaces the whole line that starts with `prefix`.
std::string replace_line(std::string text, std::string_view prefix, std::string_view replacement) {
  // Searching for the line break together with the prefix ties the match to the start of a line;
  // otherwise "trusted comment: " would also match inside "untrusted comment: ". The +1 steps past
  // that break. The line must exist and cannot be the first one.
  auto pos = text.find("\n" + std::string(prefix)) + 1;
  auto end = text.find('\n', pos);
  // The closing line break lies outside the replaced range, so the lines after it stay as they
  // were.
  return text.replace(pos, end - pos, replacement);
}

std::string base64_of(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Minisign, SignaturesMadeByTheTool) {
  test::TempDir dir;
  const auto good = test::minisign_generate(dir.path(), "good");
  const auto other = test::minisign_generate(dir.path(), "other");
  // An empty path is how the helper reports that the tool could not make a key pair.
  ASSERT_FALSE(good.public_key.empty() || other.public_key.empty()) << "the minisign tool failed";
  // The key is passed as base64 of the whole key file, comment line included, the same form as the
  // build's own key.
  auto key = decode_minisign_key(base64_of(test::read_file(good.public_key)));
  ASSERT_TRUE(key) << key.error();

  struct Case {
    const char* name;
    // Asks the tool for a signature over the file itself instead of over its hash; the parsed
    // signature must then say it is not prehashed.
    bool legacy;
    // Signs with the second pair while verification still uses the first one's key, which has an
    // error text of its own.
    bool other_key;
    bool tamper_file;
    bool tamper_comment;
    const char* error;  // empty: verifies
  };
  const Case cases[] = {
      {"prehashed", false, false, false, false, ""},
      {"plain Ed25519", true, false, false, false, ""},
      {"another key", false, true, false, false,
       "assinatura da atualização inválida (assinada com outra chave)"},
      {"tampered file, prehashed", false, false, true, false, "assinatura da atualização inválida"},
      {"tampered file, plain", true, false, true, false, "assinatura da atualização inválida"},
      {"tampered trusted comment", false, false, false, true,
       "assinatura da atualização inválida (comentário confiável adulterado)"},
      {"tampered trusted comment, plain", true, false, false, true,
       "assinatura da atualização inválida (comentário confiável adulterado)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (std::string(c.name) + ".bin");
    std::string content(200000, '\0');
    // A fixed pattern that repeats every 256 bytes: 7, 38, 69 and so on. The content is the same
    // in every run.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    test::write_file(file, content);
    // Signing comes before any tampering, so the signature belongs to the original content and
    // comment.
    std::string sig_text = test::minisign_sign(file, c.other_key ? other : good, "versão 1.3.0", c.legacy);
    ASSERT_FALSE(sig_text.empty());
    // Only the comment's text changes. The signature lines stay, so the file signature still fits
    // and just the one covering the comment fails.
    if (c.tamper_comment)
      sig_text = replace_line(sig_text, "trusted comment: ", "trusted comment: versão 9.9.9");
    if (c.tamper_file) {
      // Flips a single bit and writes the file again, so the check from disk and the check from
      // memory see the same altered content.
      content[1000] ^= 1;
      test::write_file(file, content);
    }
    auto sig = parse_minisign_signature(sig_text);
    // Tampered signatures must still parse: the damage is for verification to find, not for the
    // reader.
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !c.legacy);
    // Both ways of verifying run on every case and must agree, down to the error text.
    auto from_file = verify_minisign_file(*key, *sig, file);
    auto from_bytes = verify_minisign_bytes(*key, *sig, content);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(from_file) << from_file.error();
      EXPECT_TRUE(from_bytes) << from_bytes.error();
    } else {
      ASSERT_FALSE(from_file);
      EXPECT_EQ(from_file.error(), c.error);
      ASSERT_FALSE(from_bytes);
      EXPECT_EQ(from_bytes.error(), c.error);
    }
  }
}

TEST(Minisign, UnreadableKeysAndSignatures) {
  EXPECT_FALSE(decode_minisign_key("not base64"));
  // Valid base64 around a file of the right shape, but its key line decodes to far too few bytes.
  EXPECT_FALSE(decode_minisign_key(base64_of("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(parse_minisign_key("untrusted comment: x\n"));
  // Empty text, four proper lines with data that is too short, and plain garbage all give the same
  // error.
  for (const char* sig : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", "garbage"}) {
    auto parsed = parse_minisign_signature(sig);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "assinatura da atualização ilegível");
  }
}

// The signed trusted comment binds the package to the release that offers it.
TEST(Minisign, PackageStamp_NamesTheVersionAndPlatformOffered) {
  struct Case {
    const char* name;
    const char* comment;
    const char* error;  // empty: accepted for 1.3.0 on linux-x86_64
  };
  // Used when the comment starts with the expected word but the rest does not fit. It is a named
  // string because the table keeps a pointer into it, so it must outlive the table.
  const std::string format =
      "assinatura da atualização inválida (comentário confiável fora do formato "
      "\"varnel-tavo <versão> <plataforma>\")";
  // Used when the comment does not start with exactly "varnel-tavo", including when it is empty or
  // differs only in case.
  const std::string old =
      "pacote assinado no formato antigo: o comentário confiável da assinatura não traz "
      "\"varnel-tavo <versão> <plataforma>\"";
  // Versions must match as text: 1.3.0+2 and 1.3.0-rc.1 are both refused as 1.3.0. Spacing is
  // strict too, so a doubled or trailing space is a format error, and "1.3" is not a version.
  const Case cases[] = {
      {"this version and platform", "varnel-tavo 1.3.0 linux-x86_64", ""},
      {"an older package offered as this version", "varnel-tavo 1.2.0 linux-x86_64",
       "assinatura da atualização inválida (pacote da versão 1.2.0 oferecido como 1.3.0)"},
      {"a pre-release of it", "varnel-tavo 1.3.0-rc.1 linux-x86_64",
       "assinatura da atualização inválida (pacote da versão 1.3.0-rc.1 oferecido como 1.3.0)"},
      {"build metadata differs", "varnel-tavo 1.3.0+2 linux-x86_64",
       "assinatura da atualização inválida (pacote da versão 1.3.0+2 oferecido como 1.3.0)"},
      {"another platform", "varnel-tavo 1.3.0 windows-x86_64",
       "assinatura da atualização inválida (pacote para windows-x86_64, não para linux-x86_64)"},
      {"minisign's own default", "timestamp:1767225600\tfile:VarnelTavo.run\thashed", old.c_str()},
      {"the former comment", "Varnel Tavo varnel-tavo-1.3.0-instalador", old.c_str()},
      {"empty", "", old.c_str()},
      {"word in another case", "Varnel-Tavo 1.3.0 linux-x86_64", old.c_str()},
      {"no platform", "varnel-tavo 1.3.0", format.c_str()},
      {"a field more", "varnel-tavo 1.3.0 linux-x86_64 extra", format.c_str()},
      {"two spaces", "varnel-tavo  1.3.0 linux-x86_64", format.c_str()},
      {"trailing space", "varnel-tavo 1.3.0 linux-x86_64 ", format.c_str()},
      {"not a version", "varnel-tavo 1.3 linux-x86_64", format.c_str()},
      {"platform with a slash", "varnel-tavo 1.3.0 linux/x86_64", format.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_package_stamp(c.comment, "1.3.0", "linux-x86_64");
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(checked) << checked.error();
      // An accepted comment must also split into exactly the two fields that were compared.
      const auto stamp = parse_package_stamp(c.comment);
      ASSERT_TRUE(stamp);
      EXPECT_EQ(stamp->version, "1.3.0");
      EXPECT_EQ(stamp->platform, "linux-x86_64");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// minisign writes the key id in the comment without its leading zeros, so a key file's length
// depends on the key: one development key in sixteen is shorter than the others.
TEST(Minisign, TheBuildsKeyIsAPublicKeyFileInBase64) {
  const auto file = base64_decode(build::UPDATE_PUBLIC_KEY);
  ASSERT_TRUE(file);
  // Checks the decoded text first, so a build key that is base64 of something else fails with its
  // content shown.
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
  EXPECT_TRUE(decode_minisign_key(build::UPDATE_PUBLIC_KEY));
}

TEST(Minisign, AKeyIdWrittenWithoutLeadingZerosReads) {
  test::TempDir dir;
  const auto pair = test::minisign_generate(dir.path(), "short");
  ASSERT_FALSE(pair.public_key.empty()) << "the minisign tool failed";
  const std::string file = test::read_file(pair.public_key);
  // Everything after the first line break is the key itself; the comment line before it is dropped
  // and replaced below.
  const std::string key_line = file.substr(file.find('\n') + 1);
  // A full key id has 16 hexadecimal digits; these have 13 and one. Neither needs to belong to the
  // generated key, so reading the key must not depend on the id in the comment.
  for (const char* comment : {"untrusted comment: minisign public key C560A7F533C42\n",
                              "untrusted comment: minisign public key 0\n"}) {
    const auto key = decode_minisign_key(base64_of(comment + key_line));
    EXPECT_TRUE(key) << comment;
  }
}

}  // namespace
}  // namespace tavo
