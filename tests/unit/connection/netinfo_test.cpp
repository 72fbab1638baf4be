// Network detection logic: failure classes and messages, address filtering, the office values.
#include "app/src/connection/netinfo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tavo/build_config.h"

namespace tavo {
namespace {

using namespace std::chrono;

// Throws on malformed text, so a typing mistake in a table ends the test instead of passing as
// some other address.
Ipv4 ip(const char* s) { return asio::ip::make_address_v4(s); }

// The second member is text fit for the user and is appended after the colon. The third is raw
// library text, and when only that is present the message falls back to a general sentence.
TEST(ConnErrorMessage, EveryClass) {
  EXPECT_EQ(conn_error_message({ConnError::NoResponse, {}}),
            "O servidor não respondeu (sem rota ou porta bloqueada).");
  EXPECT_EQ(conn_error_message({ConnError::Refused, {}}),
            "A conexão foi recusada pelo servidor ou por um firewall.");
  EXPECT_EQ(conn_error_message({ConnError::Certificate, {}}),
            "O certificado do servidor não é da CA interna da empresa ou é de outro endereço (servidor "
            "errado ou conexão interceptada na rede).");
  EXPECT_EQ(conn_error_message({ConnError::CertificateDate, {}}),
            "O certificado do servidor está fora da validade: venceu, ou a data e a hora desta máquina "
            "estão erradas.");
  EXPECT_EQ(conn_error_message({ConnError::Other, "HTTP 503"}), "Falha de conexão: HTTP 503");
  // The library's English words never reach the user.
  EXPECT_EQ(conn_error_message({ConnError::Other, {}, "Failure when receiving data from the peer"}),
            "Falha de conexão com o servidor.");
}

// A full stop is added only when both parts have text and the first does not already end a
// sentence. An ellipsis, an exclamation mark, a question mark, and a stop inside a closing
// parenthesis all count as endings. Trailing spaces are dropped first, so a second part made of
// blanks counts as empty and adds nothing.
TEST(JoinSentences, FullStopOnlyWhereTheFirstPartHasNone) {
  struct Case {
    std::string_view first, second, joined;
  };
  const Case cases[] = {
      {"Falha de conexão: HTTP 503", "Abra o sistema.", "Falha de conexão: HTTP 503. Abra o sistema."},
      {"O servidor não respondeu.", "Abra o sistema.", "O servidor não respondeu. Abra o sistema."},
      {"Verificando…", "Aguarde.", "Verificando… Aguarde."},
      {"Atenção!", "x", "Atenção! x"},
      {"Por quê?", "x", "Por quê? x"},
      {"(UDP bloqueado.)", "x", "(UDP bloqueado.) x"},
      {"Falha de conexão: HTTP 503", "", "Falha de conexão: HTTP 503"},
      {"Falha de conexão: HTTP 503 ", "  ", "Falha de conexão: HTTP 503"},
      {"", "Abra o sistema.", "Abra o sistema."},
      {"Túnel ativo, mas o servidor não respondeu.", "Falha de conexão: HTTP 502",
       "Túnel ativo, mas o servidor não respondeu. Falha de conexão: HTTP 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_sentences(c.first, c.second), c.joined) << c.first;
}

// The text after a known lead goes to the output for the log, while the shown part loses its colon
// and gains a pointer to the log. Line breaks inside the output stay, and the one at its end is
// trimmed.
TEST(SplitToolOutput, TheToolsWordsGoApart) {
  struct Case {
    std::string_view message;
    SplitMessage expected;
  };
  const Case cases[] = {
      {"Falha ao subir o túnel: RTNETLINK answers: Operation not permitted\nLine 2",
       {"Falha ao subir o túnel (detalhes no registro).",
        "RTNETLINK answers: Operation not permitted\nLine 2"}},
      {"Falha ao instalar a CA: CertAddCertificateContextToStore failed\n",
       {"Falha ao instalar a CA (detalhes no registro).", "CertAddCertificateContextToStore failed"}},
      // Nothing after the lead, or another message: kept whole.
      {"Falha ao subir o túnel: ", {"Falha ao subir o túnel: ", ""}},
      {"serviço auxiliar indisponível (arquivo não encontrado)",
       {"serviço auxiliar indisponível (arquivo não encontrado)", ""}},
      {"Falha ao subir o túnel", {"Falha ao subir o túnel", ""}},
  };
  for (const Case& c : cases) {
    const SplitMessage got = split_tool_output(c.message);
    EXPECT_EQ(got.shown, c.expected.shown) << c.message;
    // For messages kept whole the output must be empty, which tells the caller that there is
    // nothing to log apart.
    EXPECT_EQ(got.output, c.expected.output) << c.message;
  }
}

// Several rules can match one text, so their order decides. "InvalidCertificate(NotValidYet)"
// matches both the date rule and the general certificate rule, and must come out as
// CertificateDate. Refused and reset count as Refused only while connecting. The Windows cases
// also carry a socket error number, because the system's localised words cannot be matched against
// English ones.
TEST(ClassifyError, RulesInOrder) {
  struct Case {
    HttpError error;
    ConnError expected;
  };
  // Ten characters over the limit: the expected text is the first 120.
  const std::string long_text(130, 'x');
  // The limit counts characters, not bytes. In UTF-8, 119 letters plus "ç" are 120 characters but
  // 121 bytes, so a cut at 120 bytes would split the "ç" and leave invalid text. The "é" is
  // character 121 and goes.
  const std::string long_accented = std::string(119, 'a') + "çé";
  const Case cases[] = {
      // A time-out wins over everything else, even certificate words.
      {{.timed_out = true, .connecting = true, .display = "t", .detail = "certificate refused"},
       {ConnError::NoResponse, {}}},
      // Out of date (or a wrong clock) apart from a certificate the CA does not vouch for.
      {{.connecting = false, .display = "d", .detail = "SSL certificate problem: certificate has expired"},
       {ConnError::CertificateDate, {}}},
      {{.connecting = true,
        .display = "d",
        .detail = "SSL certificate problem: certificate is not yet valid"},
       {ConnError::CertificateDate, {}}},
      {{.connecting = true, .display = "d", .detail = "x (InvalidCertificate(NotValidYet))"},
       {ConnError::CertificateDate, {}}},
      {{.connecting = true,
        .display = "d",
        .detail = "SSL certificate problem: unable to get local issuer certificate"},
       {ConnError::Certificate, {}}},
      {{.connecting = true, .display = "d", .detail = "SSL certificate problem: self-signed certificate"},
       {ConnError::Certificate, {}}},
      {{.connecting = true, .display = "d", .detail = "x (UnknownIssuer)"}, {ConnError::Certificate, {}}},
      {{.connecting = true, .display = "d", .detail = "NotValidForName"}, {ConnError::Certificate, {}}},
      {{.connecting = true, .display = "d", .detail = "InvalidCertificate"}, {ConnError::Certificate, {}}},
      {{.connecting = true, .display = "d", .detail = "Couldn't connect (os error 111: Connection refused)"},
       {ConnError::Refused, {}}},
      {{.connecting = true, .display = "d", .detail = "Connection reset by peer"}, {ConnError::Refused, {}}},
      {{.connecting = true, .display = "d", .detail = "No route to host"}, {ConnError::NoResponse, {}}},
      // Windows: Schannel's own refusal of a chain, and the system's words in Portuguese.
      {{.connecting = true,
        .display = "d",
        .detail =
            "SSL connect error: schannel: next InitializeSecurityContext failed: SEC_E_UNTRUSTED_ROOT "
            "(0x80090325) - A cadeia de certificados foi emitida por uma autoridade que não é confiável."},
       {ConnError::Certificate, {}}},
      {{.connecting = true,
        .display = "d",
        .detail = "SEC_E_CERT_EXPIRED (0x80090328) - O certificado expirou."},
       {ConnError::CertificateDate, {}}},
      // libcurl's own chain check with the CA blob names the chain's trust error.
      {{.connecting = true,
        .display = "d",
        .detail = "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID"},
       {ConnError::CertificateDate, {}}},
      {{.connecting = true,
        .display = "d",
        .detail = "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_UNTRUSTED_ROOT"},
       {ConnError::Certificate, {}}},
      {{.connecting = true,
        .display = "d",
        .detail = "SEC_E_WRONG_PRINCIPAL (0x80090322) - O nome não confere."},
       {ConnError::Certificate, {}}},
      {{.os_error = 10061,
        .connecting = true,
        .display = "d",
        .detail =
            "Couldn't connect to server (os error 10061: Nenhuma conexão pôde ser feita porque a máquina "
            "de destino as recusou ativamente.)"},
       {ConnError::Refused, {}}},
      {{.os_error = 10054,
        .connecting = true,
        .display = "d",
        .detail = "x (os error 10054: conexão fechada)"},
       {ConnError::Refused, {}}},
      {{.os_error = 10060, .connecting = true, .display = "d", .detail = "x (os error 10060: sem resposta)"},
       {ConnError::NoResponse, {}}},
      // Once connected, refused or reset are just other failures.
      {{.connecting = false, .display = "recv failure: reset", .detail = "Connection reset by peer"},
       {ConnError::Other, {}, "recv failure: reset"}},
      {{.connecting = false, .display = long_text, .detail = long_text},
       {ConnError::Other, {}, std::string(120, 'x')}},
      {{.connecting = false, .display = long_accented, .detail = "x"},
       {ConnError::Other, {}, std::string(119, 'a') + "ç"}},
  };
  for (const auto& c : cases) {
    // The detail is printed on failure because it identifies the case; most display texts are the
    // same placeholder.
    EXPECT_EQ(classify_error(c.error), c.expected) << c.error.detail;
  }
}

TEST(LocationAddresses, FilterAndSort) {
  const auto tunnel = asio::ip::make_network_v4("10.77.0.0/16");
  const std::vector<AdapterAddress> adapters = {{ip("192.168.1.20"), true}, {ip("127.0.0.1"), true},
                                                {ip("127.1.2.3"), true},    {ip("169.254.9.9"), true},
                                                {ip("10.77.3.4"), true},    {ip("10.40.8.33"), true},
                                                {ip("10.40.8.34"), false},  {ip("192.168.1.20"), true},
                                                {ip("10.78.0.1"), true},    {ip("9.255.255.255"), true}};
  EXPECT_EQ(location_addresses(adapters, tunnel),
            (std::vector<Ipv4>{ip("9.255.255.255"), ip("10.40.8.33"), ip("10.78.0.1"), ip("192.168.1.20"),
                               ip("192.168.1.20")}));
}

// One address for each reason to ignore it. The last lies in the office range, yet its false flag
// alone is enough to drop it.
TEST(LocationAddresses, OnlyIgnoredAddresses_EmptyEverywhere) {
  const std::vector<AdapterAddress> adapters = {
      {ip("127.0.0.1"), true}, {ip("169.254.1.1"), true}, {ip("10.77.0.2"), true}, {ip("10.40.8.5"), false}};
  const auto addresses = location_addresses(adapters, asio::ip::make_network_v4("10.77.0.0/16"));
  EXPECT_TRUE(addresses.empty());
  // No addresses give an empty signature, not a placeholder, so a machine with no network compares
  // equal to itself from one reading to the next.
  EXPECT_EQ(network_signature(addresses), "");
  // Outside the prefix no connection is attempted: the probe would otherwise take its full time-out
  // against an address that does not answer.
  EXPECT_FALSE(probe_in_office(addresses));
}

// The signature is compared between readings to notice a change of network. If it followed the
// platform's order, the same two adapters listed the other way round would look like a new
// network. The sort happens in location_addresses, and network_signature joins what it gets with
// commas.
TEST(NetworkSignature, OrderOfThePlatform_SameSignature) {
  const auto tunnel = asio::ip::make_network_v4("10.77.0.0/16");
  const std::vector<AdapterAddress> one = {{ip("192.168.0.2"), true}, {ip("10.1.2.3"), true}};
  const std::vector<AdapterAddress> two = {{ip("10.1.2.3"), true}, {ip("192.168.0.2"), true}};
  EXPECT_EQ(network_signature(location_addresses(one, tunnel)), "10.1.2.3,192.168.0.2");
  EXPECT_EQ(network_signature(location_addresses(two, tunnel)), "10.1.2.3,192.168.0.2");
}

// This one reads the adapters of the machine running the tests, so it can only check properties of
// the list, not exact addresses. An otherwise offline machine gives an empty list, which passes
// the checks that follow.
TEST(LocalIpv4Addresses, RealMachine_NoIgnoredAddresses) {
  auto raw = adapter_ipv4_addresses();
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // Loopback is always there; the location list never holds it.
  EXPECT_TRUE(
      std::ranges::any_of(*raw, [](const AdapterAddress& a) { return a.address == ip("127.0.0.1"); }));
  const auto addresses = local_ipv4_addresses();
  // An empty or single-element list counts as sorted.
  EXPECT_TRUE(std::ranges::is_sorted(addresses));
  for (const auto& a : addresses) {
    EXPECT_FALSE(a.is_loopback()) << a;
    EXPECT_NE(a.to_bytes()[0] == 169 && a.to_bytes()[1] == 254, true) << a;
  }
}

TEST(InLanPrefix, First22BitsDecide) {
  // The prefix comes from the build configuration, so a build for another network needs other
  // addresses in the table below.
  const auto lan = asio::ip::make_network_v4(std::string(build::COMPANY_LAN));
  struct Case {
    std::vector<Ipv4> addresses;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{ip("10.40.8.1")}, true},
      {{ip("10.40.11.254")}, true},
      {{ip("10.40.12.1")}, false},
      {{ip("10.40.7.255")}, false},
      {{ip("192.168.0.1"), ip("10.40.9.9")}, true},
  };
  for (const auto& c : cases) {
    // The signature serves as the label of a failing case; for the empty list that label is blank.
    EXPECT_EQ(in_lan_prefix(c.addresses, lan), c.expected) << network_signature(c.addresses);
  }
}

// Pins the values built in for the office check. The probed address must itself lie within the LAN
// prefix: the probe is attempted only from inside that prefix, so a target elsewhere would test
// some other network.
TEST(OfficeProbe, CompanyValues) {
  const auto office = OfficeProbe::company();
  EXPECT_EQ(office.lan.prefix_length(), 22);
  EXPECT_EQ(office.probe.port(), 5222);
  EXPECT_EQ(office.timeout, milliseconds(1500));
  EXPECT_TRUE(in_lan_prefix(std::vector<Ipv4>{office.probe.address().to_v4()}, office.lan));
}

}  // namespace
}  // namespace tavo
