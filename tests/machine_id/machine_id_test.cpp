#include <gtest/gtest.h>


#include "machine_id/machine_id.h"

namespace qvl {
namespace {

using platform::MachineFacts;

MachineFacts gaming_pc(std::string product_name, std::string build) {
  return MachineFacts{16, "AMD Ryzen 7 5800X 8-Core Processor", std::move(product_name), std::move(build), "GAMING-PC"};
}

TEST(MachineIdentityText, FieldsAndWindows11Rename) {
  struct Case {
    const char* what;
    MachineFacts facts;
    const char* expected;
  };
  const Case cases[] = {
      {"build 22631 renames Windows 10", gaming_pc("Windows 10 Pro", "22631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Pro:22631:GAMING-PC"},
      {"build 19045 keeps Windows 10", gaming_pc("Windows 10 Pro", "19045"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Pro:19045:GAMING-PC"},
      {"no trailing space, no rename", gaming_pc("Windows 10", "22000"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10:22000:GAMING-PC"},
      {"first Windows 11 build", gaming_pc("Windows 10 Home", "22000"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Home:22000:GAMING-PC"},
      {"last Windows 10 build", gaming_pc("Windows 10 Home", "21999"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Home:21999:GAMING-PC"},
      {"leading plus is a number", gaming_pc("Windows 10 Pro", "+22631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Pro:+22631:GAMING-PC"},
      {"leading zeros still read", gaming_pc("Windows 10 Pro", "0022631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Pro:0022631:GAMING-PC"},
      {"huge number is past 22000", gaming_pc("Windows 10 Pro", "99999999999999999999999"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Pro:99999999999999999999999:GAMING-PC"},
      {"every occurrence renamed", gaming_pc("Windows 10 Windows 10 x", "22631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Windows 11 x:22631:GAMING-PC"},
      {"not a number: no rename", gaming_pc("Windows 10 Pro", "6.1.0-18-amd64"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Pro:6.1.0-18-amd64:GAMING-PC"},
      {"minus sign is not a number", gaming_pc("Windows 10 Pro", "-22631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Pro:-22631:GAMING-PC"},
      {"lone plus is not a number", gaming_pc("Windows 10 Pro", "+"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Pro:+:GAMING-PC"},
      {"space around the number", gaming_pc("Windows 10 Pro", " 22631"),
       "16:AMD Ryzen 7 5800X 8-Core Processor:Windows 10 Pro: 22631:GAMING-PC"},
      {"system version unreadable", gaming_pc("", ""), "16:AMD Ryzen 7 5800X 8-Core Processor:::GAMING-PC"},
      {"brand spaces kept", MachineFacts{8, "  Intel(R) Core(TM) i7  ", "Debian", "6.1", "box"},
       "8:  Intel(R) Core(TM) i7  :Debian:6.1:box"},
      {"no brand string", MachineFacts{8, std::nullopt, "Debian", "6.1", "box"}, "8::Debian:6.1:box"},
      {"brand not UTF-8", MachineFacts{8, "Proc\xC3(", "Debian", "6.1", "box"}, "8::Debian:6.1:box"},
      {"brand UTF-8 kept", MachineFacts{8, "Proc\xC2\xAE", "Debian", "6.1", "box"}, "8:Proc\xC2\xAE:Debian:6.1:box"},
      {"zero processors: no brand", MachineFacts{0, "Brand", "Debian", "6.1", "box"}, "0::Debian:6.1:box"},
      {"count unreadable", MachineFacts{std::nullopt, "Brand", "Debian", "6.1", "box"}, "::Debian:6.1:box"},
      {"host name not UTF-8", MachineFacts{8, "Brand", "Debian", "6.1", "b\xFFx"}, "8:Brand:Debian:6.1:"},
      {"nothing readable", MachineFacts{}, "::::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_identity_text(c.facts), c.expected) << c.what;
  }
}

TEST(MachineIdDigest, CanonicalHexForm) {
  EXPECT_EQ(digest_hex(0, 1), "00000000000000000000000000000001");
  EXPECT_EQ(digest_hex(0x00ab, 0xffffffffffffffffull), "00000000000000abffffffffffffffff");
  EXPECT_EQ(digest_hex(0x0123456789abcdefull, 0), "0123456789abcdef0000000000000000");
  // Reference values from xxhsum -H2 (high half first).
  EXPECT_EQ(xxh3_128_hex(""), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(xxh3_128_hex("16:AMD Ryzen 7 5800X 8-Core Processor:Windows 11 Pro:22631:GAMING-PC"),
            "ed9b873e2c448e0e1c0a7c8dc501bf45");
}

TEST(MachineIdDigest, HostNameAndBrandSpacesChangeTheDigest) {
  MachineFacts base = gaming_pc("Windows 10 Pro", "22631");
  MachineFacts other_host = base;
  other_host.host_name = "OFFICE-PC";
  MachineFacts trailing_space = base;
  trailing_space.processor_brand = *base.processor_brand + " ";
  std::string base_id = xxh3_128_hex(machine_identity_text(base));
  EXPECT_NE(base_id, xxh3_128_hex(machine_identity_text(other_host)));
  EXPECT_NE(base_id, xxh3_128_hex(machine_identity_text(trailing_space)));
}

TEST(MachineId, ThisMachineIsStable) {
  std::string first = get_machine_id();
  EXPECT_EQ(first, get_machine_id());
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first, xxh3_128_hex(machine_identity_text(platform::read_machine_facts())));
}

TEST(MachineId, ThisMachineFacts) {
  auto facts = platform::read_machine_facts();
  ASSERT_TRUE(facts.logical_processors.has_value());
  EXPECT_GE(*facts.logical_processors, 1u);
  EXPECT_FALSE(facts.kernel_version.empty());
  EXPECT_FALSE(facts.host_name.empty());
  if (facts.processor_brand) {
    EXPECT_EQ(facts.processor_brand->find('\0'), std::string::npos);
  }
}

TEST(OsReleasePrettyName, QuotingForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\""},
      {"PRETTY_NAME=Bare\\ text\n", "Bare text"},
      {"PRETTY_NAME=\"Esc \\\"q\\\" \\$x \\\\ \\n\"\n", "Esc \"q\" $x \\ \\n"},
      {"PRETTY_NAME=\"Windows line\"\r\n", "Windows line"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"last wins\"", "last wins"},
      {"NAME=\"Debian\"\n#PRETTY_NAME=\"commented\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::os_release_pretty_name(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qvl
