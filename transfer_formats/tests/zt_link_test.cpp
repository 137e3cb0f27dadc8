#include "transfer_formats/zt_link.h"

#include <cstring>
#include <gtest/gtest.h>

#include "transfer_formats/code_page.h"
#include "base/KX_Base64.h"

using namespace ztp2p;

namespace {

const ZtHash3 kQuick{{0x1ull, 0xABCDEF0123456789ull, 0}};
const ZtHash3 kTotal{{0xFFFFFFFFFFFFFFFFull, 0x10ull, 0x2000000000000000ull}};

// The legacy code page is a process-wide setting; each test states its own.
class ZtLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLegacyCodePage("CP1252"); }
  void TearDown() override { SetLegacyCodePage(kDefaultLegacyCodePage); }
};

std::string Make(const std::string& name, bool encode, bool name_is_utf8, bool utf8_form, int64_t size = 123456789) {
  char out[kZtLinkBufferBytes];
  int n = MakeZtlText(name.c_str(), size, -7, kQuick, kTotal, 0xFEED, encode, out, sizeof out, name_is_utf8, utf8_form);
  EXPECT_EQ(n, static_cast<int>(std::strlen(out))) << "the result is the length written";
  return out;
}

std::string Base64Of(const std::string& bytes) {
  KX_Base64 codec;
  codec.Encode(bytes.data(), bytes.size());
  return codec.GetText();
}

TEST_F(ZtLinkTest, LinkTextHasTheFixedLayout) {
  EXPECT_EQ(Make("a.txt", false, true, true),
            "Zt:|8|0|0|123456789|1|ABCDEF0123456789|0|FFFFFFFFFFFFFFFF|10|2000000000000000|-7|FEED|0|0*a.txt");
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(
      "zt:|8|x|y|5|a|b|c|d|e|f|3|4|anything|more|extra|fields|beyond|fifteen*n", &para))
      << "lower-case prefix, unchecked constant fields and fields past the fifteenth are accepted";
  EXPECT_EQ(para.file_size, 5);
  EXPECT_EQ(para.quick_hash, (ZtHash3{{0xa, 0xb, 0xc}}));
  EXPECT_EQ(para.total_hash, (ZtHash3{{0xd, 0xe, 0xf}}));
  EXPECT_EQ(para.reserved1, 3);
  EXPECT_EQ(para.reserved2, 4u);
  EXPECT_EQ(para.file_name, "n");
}

TEST_F(ZtLinkTest, EveryNameFormRoundTrips) {
  const std::string utf8_name = "\xC3\x9Cn\xC3\xAF c\xC3\xB8" "d\xC3\xA9 notes.txt";  // "Ünï cødé notes.txt"
  const std::string legacy_name = "\xDCn\xEF c\xF8" "d\xE9 notes.txt";                // the same in CP1252
  const std::string long198(198, 'n');
  const std::string long200(200, 'n');
  struct Case {
    std::string name;
    bool encode, name_is_utf8, utf8_form;
    int form;
    std::string read_back;
    std::string written;  // the name as it stands in the link, when it matters
  };
  const Case cases[] = {
      {"report.pdf", false, true, true, 8, "report.pdf", "report.pdf"},
      {"report.pdf", true, true, true, 68, "report.pdf", Base64Of("report.pdf")},
      {utf8_name, false, true, true, 8, utf8_name, utf8_name},
      {utf8_name, true, true, true, 68, utf8_name, ""},
      {utf8_name, false, true, false, 0, utf8_name, legacy_name},
      {utf8_name, true, true, false, 1, utf8_name, "%DCn%EF%20c%F8d%E9%20notes.txt"},
      {legacy_name, false, false, true, 8, utf8_name, utf8_name},
      {legacy_name, true, false, true, 68, utf8_name, ""},
      {legacy_name, true, false, false, 1, utf8_name, ""},
      {legacy_name, false, false, false, 0, utf8_name, legacy_name},
      {"100% pure|v2.txt", true, true, false, 1, "100% pure|v2.txt", "100%25%20pure|v2.txt"},
      {"100%41.txt", false, true, true, 8, "100%41.txt", ""},
      // A '*' would cut the plain forms; such names go to Base64.
      {"a*b.txt", false, true, true, 68, "a*b.txt", Base64Of("a*b.txt")},
      {"a*b.txt", true, true, false, 68, "a*b.txt", ""},
      {"a.zt", false, true, true, 8, "a.zt", ""},
      {".zt", false, true, true, 8, ".zt", ""},
      {long198, true, true, true, 68, long198, ""},
      {long200, false, true, true, 8, long200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\" encode " + std::to_string(c.encode) + " utf8 " +
                 std::to_string(c.name_is_utf8) + " utf8 form " + std::to_string(c.utf8_form));
    const std::string link = Make(c.name, c.encode, c.name_is_utf8, c.utf8_form);
    ASSERT_EQ(link.rfind("Zt:|", 0), 0u) << link;
    EXPECT_LT(link.size(), kZtLinkBufferBytes);
    if (!c.written.empty()) {
      EXPECT_EQ(link.substr(link.rfind('*') + 1), c.written);
    }
    ZtLinkPara para;
    ASSERT_TRUE(SplitZtlText(link.c_str(), &para)) << link;
    EXPECT_EQ(para.name_form, c.form);
    EXPECT_EQ(para.file_name, c.read_back);
    EXPECT_EQ(para.file_size, 123456789);
    EXPECT_EQ(para.quick_hash, kQuick);
    EXPECT_EQ(para.total_hash, kTotal);
    EXPECT_EQ(para.reserved1, -7);
    EXPECT_EQ(para.reserved2, 0xFEEDu);
  }
}

TEST_F(ZtLinkTest, LegacyCodePageIsASetting) {
  const std::string chinese = "\xE6\x96\x87\xE4\xBB\xB6.txt";  // two CJK characters
  // Windows-1252 cannot hold them: they are lost as '?'.
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(Make(chinese, false, true, false).c_str(), &para));
  EXPECT_EQ(para.file_name, "??.txt");
  SetLegacyCodePage("CP936");
  const std::string link = Make(chinese, true, true, false);
  EXPECT_EQ(link.substr(link.rfind('*') + 1), "%CE%C4%BC%FE.txt") << "the GBK bytes, percent-encoded";
  ASSERT_TRUE(SplitZtlText(link.c_str(), &para));
  EXPECT_EQ(para.file_name, chinese);
  SetLegacyCodePage("NO-SUCH-CODE-PAGE");
  EXPECT_EQ(Make("a.txt", false, true, false), kZtInvalidParameter) << "an unknown code page converts nothing";
}

TEST_F(ZtLinkTest, WriterRefusals) {
  const std::string ascii128(128, 'a'), ascii129(129, 'a'), ascii201(201, 'a');
  struct Case {
    std::string name;
    bool encode, name_is_utf8, utf8_form;
    const char* answer;
  };
  const Case cases[] = {
      // Legacy name given, legacy form: shorter than 128 bytes.
      {ascii128, false, false, false, kZtInvalidParameter},
      // UTF-8 name given, legacy form: at most 200 bytes, at most 128 converted, valid UTF-8.
      {ascii201, false, true, false, kZtInvalidParameter},
      {ascii129, true, true, false, kZtInvalidParameter},
      {"bad\xFF.txt", false, true, false, kZtInvalidParameter},
      // Legacy name given, UTF-8 form: shorter than 128, 1 to 200 bytes of UTF-8.
      {ascii128, false, false, true, kZtInvalidParameter},
      {"", false, false, true, kZtInvalidParameter},
      {std::string(127, '\xE9'), false, false, true, kZtInvalidParameter},
      // UTF-8 name, UTF-8 form: at most 200 bytes, no task files, Base64 not empty.
      {ascii201, true, true, true, kZtInvalidParameter},
      {"movie.zt", false, true, true, kZtBadUrl},
      {"movie.ZC$", true, true, true, kZtBadUrl},
      {"movie.Zt$", false, true, true, kZtBadUrl},
      {"", true, true, true, kZtBadUrl},
      // Names that must never reach a path, in every way of writing.
      {"dir/name", false, true, true, kZtBadUrl},
      {"dir\\name", true, true, true, kZtBadUrl},
      {"..", false, true, false, kZtBadUrl},
      {".", true, false, false, kZtBadUrl},
      {"tab\there", false, false, true, kZtBadUrl},
      {"del\x7F", false, true, true, kZtBadUrl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.name, c.encode, c.name_is_utf8, c.utf8_form), c.answer)
        << "name \"" << c.name << "\" encode " << c.encode << " utf8 " << c.name_is_utf8 << " utf8 form "
        << c.utf8_form;
  }
  // An empty name passes the legacy forms and plain UTF-8 and gives a link
  // that no reader takes.
  for (bool utf8 : {false, true}) {
    const std::string link = Make("", false, utf8, false);
    EXPECT_EQ(link.back(), '*');
    EXPECT_FALSE(SplitZtlText(link.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  EXPECT_FALSE(SplitZtlText(Make("", false, true, true).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ZtLinkTest, ReaderRefusalsAndEdgeCases) {
  const std::string head = "Zt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0*";
  auto with_form = [](int form, const std::string& name) {
    return "Zt:|" + std::to_string(form) + "|0|0|100|1|2|3|4|5|6|0|0|0|0*" + name;
  };
  struct Case {
    std::string link;
    bool accepted;
    std::string name;
    const char* what;
  };
  const Case cases[] = {
      {"", false, "", "an empty text"},
      {"Zt:|8|0|0|100|1|2|3|4|5|6|0*n", false, "", "11 fields"},
      {"Zt:|8|0|0|100|1|2|3|4|5|6|0|0*n", true, "n", "12 fields"},
      {"Zt:|8|0|0|0|1|2|3|4|5|6|0|0|0|0*n", false, "", "size 0"},
      {"Zt:|8|0|0|-5|1|2|3|4|5|6|0|0|0|0*n", false, "", "a negative size"},
      {"Zt:|8|0|0|x|1|2|3|4|5|6|0|0|0|0*n", false, "", "a size that is no number"},
      {"Zt:|8|0|0|100|1|zz|3|4|5|6|0|0|0|0*n", false, "", "a hash word that is no number"},
      {"Zt:|8|0|0|100|1|2|3|4|5|6|q|0|0|0*n", false, "", "reserved number 1 not a number"},
      {"Zt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0", false, "", "no '*'"},
      {head, false, "", "no name"},
      {head + std::string(801, 'n'), false, "", "a name of 801 bytes"},
      {head + std::string(201, 'n'), false, "", "a name of 201 bytes"},
      {head + "a*b*c.txt", true, "c.txt", "the name is taken after the last '*'"},
      {with_form(68, Base64Of(std::string(198, 'n'))), true, std::string(198, 'n'), "198 bytes in Base64"},
      {with_form(68, Base64Of(std::string(199, 'n'))), false, "", "199 bytes in Base64 count 201 decoded"},
      {with_form(68, "AA=="), false, "", "Base64 of zero bytes"},
      {with_form(68, Base64Of(std::string("film\0.exe", 9))), false, "", "a Base64 name holding a zero byte"},
      {with_form(68, "bg=="), true, "n", "a Base64 name ending in padding"},
      {with_form(1, "%4"), true, "%4", "a 2-byte percent name is not decoded"},
      {with_form(1, "%41"), true, "A", "a 3-byte percent name is decoded"},
      {with_form(1, "a%4"), true, "a%4", "a '%' with one digit stays"},
      {with_form(1, "%2E%2e"), false, "", "a percent name decoding to .."},
      {with_form(1, "a%2Fb"), false, "", "a percent name decoding to a '/'"},
      {with_form(0, "a\x81" "b"), false, "", "a byte the legacy code page does not define"},
      {with_form(68, Base64Of("../x")), false, "", "a Base64 name with '/'"},
      {with_form(8, "a\\b"), false, "", "a '\\' in the name"},
      {with_form(8, "a\x01" "b"), false, "", "a control byte in the name"},
      {with_form(8, "."), false, "", "the name ."},
      {with_form(77, "odd%41"), true, "odd%41", "an unknown form keeps the name"},
  };
  for (const Case& c : cases) {
    char name[kZtNameBufferBytes] = "";
    int64_t size = 0, r1 = 1;
    uint64_t r2 = 1;
    ZtHash3 quick{}, total{};
    EXPECT_EQ(SplitZtlText(c.link.c_str(), name, &size, &r1, &quick, &total, &r2), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(std::string(name), c.name) << c.what;
    }
  }
  EXPECT_FALSE(SplitZtlText(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ZtLinkTest, PercentEncodingOfEveryByte) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string encoded(all.size() * 3 + 1, '\0');
  encoded.resize(PercentEncodeName(all.c_str(), encoded.data()));
  for (int b = 1; b < 256; ++b) {
    const bool kept = b >= 0x21 && b <= 0x7E && b != '%';
    char expect[4];
    std::snprintf(expect, sizeof expect, kept ? "%c" : "%%%02X", b);
    EXPECT_NE(encoded.find(expect), std::string::npos) << "byte " << b;
  }
  std::string decoded = encoded;
  decoded.resize(PercentDecodeName(decoded.data()));
  EXPECT_EQ(decoded, all);
  char lower[] = "%e9%7e%";
  EXPECT_EQ(PercentDecodeName(lower), 3u);
  EXPECT_EQ(std::string(lower), "\xE9~%");
}

TEST_F(ZtLinkTest, ZtpLinksRoundTripAndRefuse) {
  const std::string zt = Make("movie.mkv", false, true, true);
  char ztp[kZtpLinkBufferBytes];
  ASSERT_TRUE(MakeZtpLink(zt.c_str(), "node.example", 65535, 1, ztp));
  EXPECT_EQ(std::string(ztp), "ztp:node.example|65535|1||" + zt.substr(4));
  char host[kLinkHostBufferBytes], back[kZtpLinkBufferBytes];
  uint16_t p1 = 0, p2 = 0;
  ASSERT_TRUE(SplitZtpLink(ztp, host, &p1, &p2, back));
  EXPECT_EQ(std::string(host), "node.example");
  EXPECT_EQ(p1, 65535);
  EXPECT_EQ(p2, 1);
  EXPECT_EQ(std::string(back), "zt:|" + zt.substr(4));
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(back, &para)) << "the restored Zt link reads";
  EXPECT_EQ(para.file_name, "movie.mkv");
  ASSERT_TRUE(SplitZtpLink(ztp, nullptr, nullptr, nullptr, nullptr)) << "every output may be null";

  const std::string forbidden_zt = "zt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0*a/b";
  const std::string long_zt = "Zt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0*" + std::string(799 - 34, 'n');
  ASSERT_EQ(long_zt.size(), 799u);
  struct MakeCase {
    const char* zt;
    const char* host;
    uint16_t p1, p2;
    const char* what;
  };
  const std::string host255(255, 'h'), host256(256, 'h');
  const MakeCase make_cases[] = {
      {nullptr, "h", 1, 1, "no Zt link"},
      {"Zt:|8|0|0|1", "h", 1, 1, "a Zt link of 11 characters"},
      {"xt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0*n", "h", 1, 1, "another prefix"},
      {zt.c_str(), nullptr, 1, 1, "no host"},
      {zt.c_str(), "", 1, 1, "an empty host"},
      {zt.c_str(), host256.c_str(), 1, 1, "a host of 256 characters"},
      {zt.c_str(), "h", 0, 1, "port 1 zero"},
      {zt.c_str(), "h", 1, 0, "port 2 zero"},
      {forbidden_zt.c_str(), "h", 1, 1, "a name with '/'"},
      {long_zt.c_str(), host255.c_str(), 1, 1, "a link that does not fit 1000 bytes"},
  };
  for (const MakeCase& c : make_cases) EXPECT_FALSE(MakeZtpLink(c.zt, c.host, c.p1, c.p2, ztp)) << c.what;
  std::string eight_hundred = long_zt + "n";
  EXPECT_FALSE(MakeZtpLink(eight_hundred.c_str(), "h", 1, 1, ztp)) << "a Zt link of 800 characters";

  const std::string tail = zt.substr(4);
  struct SplitCase {
    std::string link;
    const char* what;
  };
  const SplitCase split_cases[] = {
      {"ztp:h|1|2||8|0|0|*n", "19 characters"},
      {"ztp:h|1|2||" + tail + std::string(1001, 'x'), "over 1000 characters"},
      {"ztp:host|1|2||8|0|0|100|1|2|3|4|5", "no '*'"},
      {"ztp:host|1|2|8|0|0|100|1|2|3*n", "no \"||\""},
      {"ztp:h|12||" + tail, "a head of 8 characters"},
      {"ztp:host|1|2||8|0|0|1*n", "a tail of 11 characters"},
      {"zip:host|1|2||" + tail, "another prefix"},
      {"ztp:hostname|||" + tail, "no '|' after the host"},
      {"ztp:|12345|2||" + tail, "an empty host"},
      {"ztp:host|0|2||" + tail, "port 1 zero"},
      {"ztp:host|65536|2||" + tail, "port 1 above 65535"},
      {"ztp:host|1|65535||" + tail, "port 2 of 65535"},
      {"ztp:host|1|x||" + tail, "port 2 not a number"},
      {"ztp:host|-1|2||" + tail, "a negative port"},
      {"ztp:host|1|2||" + forbidden_zt.substr(4), "a name with '/'"},
  };
  for (const SplitCase& c : split_cases) EXPECT_FALSE(SplitZtpLink(c.link.c_str(), host, &p1, &p2, back)) << c.what;
  EXPECT_FALSE(SplitZtpLink(nullptr, host, &p1, &p2, back));
}

TEST_F(ZtLinkTest, NimbLinksReadEveryFieldAndRefuseWithTheirCodes) {
  struct Result {
    char host[kLinkHostBufferBytes] = "";
    uint16_t port = 0;
    char text1[kNimbText1BufferBytes] = "";
    char text2[kNimbText2BufferBytes] = "";
    int64_t size = 0;
    uint64_t w1 = 0, w2 = 0;
    char name[kZtNameBufferBytes] = "";
    uint8_t priv = 9, second = 9;
  };
  auto split = [](const std::string& link, Result& r) {
    return SplitNimbLinkStd(link.c_str(), r.host, &r.port, r.text1, r.text2, &r.size, &r.w1, &r.w2, r.name, &r.priv,
                            &r.second);
  };
  Result r;
  ASSERT_EQ(split("NiMb:server.example|2100P|Text one|Second text||8|12345|abc|DEF*file name.txt", r), kNimbOk);
  EXPECT_EQ(std::string(r.host), "server.example");
  EXPECT_EQ(r.port, 2100);
  EXPECT_EQ(r.priv, 1);
  EXPECT_EQ(r.second, 1);
  EXPECT_EQ(std::string(r.text1), "Text one");
  EXPECT_EQ(std::string(r.text2), "Second text");
  EXPECT_EQ(r.size, 12345);
  EXPECT_EQ(r.w1, 0xABCu);
  EXPECT_EQ(r.w2, 0xDEFu);
  EXPECT_EQ(std::string(r.name), "file name.txt");

  struct Case {
    std::string link;
    int code;
    uint16_t port;
    uint8_t priv, second;
    std::string text1, text2, name;
    const char* what;
  };
  const std::string legacy_b64 = Base64Of("caf\xE9");
  const Case cases[] = {
      {"nimb:h|99F||8|5|1|2*n.txt", 1, 28, 0, 1, "", "", "n.txt", "port field followed by \"||\": port 28"},
      {"nimb:h|99F|t1||8|5|1|2*n.txt", 1, 99, 0, 0, "", "", "n.txt", "only text 1: the field's port, no texts"},
      {"nimb:h|7d|t1|t2||8|5|1|2*n", 1, 7, 0, 0, "t1", "t2", "n", "'d' clears the second flag"},
      {"nimb:h|5|" + std::string(33, 't') + "|x||8|5|1|2*n", 1, 5, 0, 1, "", "", "n", "text 1 too long"},
      {"nimb:h|5|t|" + std::string(128, 'u') + "||8|5|1|2*n", 1, 5, 0, 1, "t", "", "n", "text 2 too long"},
      {"nimb:h|5||0|5|1|2*caf\xE9", 1, 28, 0, 1, "", "", "caf\xC3\xA9", "a legacy name"},
      {"nimb:h|5||6|5|1|2*" + legacy_b64, 1, 28, 0, 1, "", "", "caf\xC3\xA9", "a legacy name in Base64"},
      {"nimb:h|5||68|5|1|2*" + Base64Of("\xC3\xA9t\xC3\xA9"), 1, 28, 0, 1, "", "", "\xC3\xA9t\xC3\xA9",
       "a UTF-8 name in Base64"},
  };
  for (const Case& c : cases) {
    Result got;
    ASSERT_EQ(split(c.link, got), c.code) << c.what;
    EXPECT_EQ(got.port, c.port) << c.what;
    EXPECT_EQ(got.priv, c.priv) << c.what;
    EXPECT_EQ(got.second, c.second) << c.what;
    EXPECT_EQ(std::string(got.text1), c.text1) << c.what;
    EXPECT_EQ(std::string(got.text2), c.text2) << c.what;
    EXPECT_EQ(std::string(got.name), c.name) << c.what;
  }

  struct Refusal {
    std::string link;
    int code;
    const char* what;
  };
  const Refusal refusals[] = {
      {"nimb:host|1|a|b|8|5|1|2*n", kNimbNoSeparator, "no \"||\""},
      {"nimb:h||8|5|1|2*n", kNimbNoSeparator, "\"||\" fewer than 8 characters from the start"},
      {"nimb:host|1||8|1*", kNimbNoSeparator, "fewer than 8 characters from \"||\" on"},
      {"nimx:host|1|a|b||8|5|1|2*n", kNimbBadPrefix, "another prefix"},
      {"nimb:hostname||8|5|1|2*n", kNimbNoHostEnd, "no '|' before \"||\""},
      {"nimb:|1|a|b||8|5|1|2*n", kNimbBadHost, "an empty host"},
      {"nimb:" + std::string(256, 'h') + "|1||8|5|1|2*n", kNimbBadHost, "a host of 256 characters"},
      {"nimb:host|1||x|5|1|2*n", kNimbBadNumbers, "a type that is no number"},
      {"nimb:host|1||8|5|1*n", kNimbBadNumbers, "three numbers"},
      {"nimb:host|1|t1|||8|5|1|2*n", kNimbBadNumbers, "an empty text 2 puts three bars in a row"},
      {"nimb:host|1||8|0|1|2*n", kNimbBadSize, "size 0"},
      {"nimb:host|1||8|5|1|2-n", kNimbNoStar, "no '*'"},
      {"nimb:host|1||8|5|1|2*", kNimbNoName, "nothing after '*'"},
      {"nimb:host|1||7|5|1|2*n", kNimbBadName, "type 7"},
      {"nimb:host|1||8|5|1|2*" + std::string(200, 'n'), kNimbBadName, "a UTF-8 name of 200 bytes"},
      {"nimb:host|1||0|5|1|2*" + std::string(129, 'n'), kNimbBadName, "a legacy name of 129 bytes"},
      {"nimb:host|1||0|5|1|2*a\x81", kNimbBadName, "a legacy name that does not convert"},
      {"nimb:host|1||68|5|1|2*" + Base64Of(std::string(199, 'n')), kNimbBadName, "Base64 counting 201 bytes"},
      {"nimb:host|1||68|5|1|2*AA==", kNimbBadName, "a Base64 name of zero bytes"},
      {"nimb:host|1||8|5|1|2*a/b", kNimbForbiddenName, "a '/' in the name"},
      {"nimb:host|1||68|5|1|2*" + Base64Of("a\\b"), kNimbForbiddenName, "a '\\' in the decoded name"},
      {"nimb:host|1||8|5|1|2*..", kNimbForbiddenName, "the name .."},
      {"nimb:host|1||8|5|1|2*a\tb", kNimbForbiddenName, "a control byte in the name"},
  };
  for (const Refusal& c : refusals) {
    Result got;
    EXPECT_EQ(split(c.link, got), c.code) << c.what;
  }
  Result got;
  EXPECT_EQ(SplitNimbLinkStd(nullptr, got.host, &got.port, got.text1, got.text2, &got.size, &got.w1, &got.w2,
                             got.name, nullptr, nullptr),
            kNimbNoSeparator);
}

}  // namespace
