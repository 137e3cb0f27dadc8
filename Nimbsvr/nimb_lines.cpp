#include "Nimbsvr/nimb_lines.h"

#include "base/text_fields.h"
#include "base/text_format.h"

namespace {

using ull = unsigned long long;
using ll = long long;

constexpr int32_t kShortLinkBase64Form = 6;

bool Hash3(TextFieldScanner& in, ztp2p::ZtHash3* hash) {
  return in.Hex64(&hash->word[0]) && in.Hex64(&hash->word[1]) && in.Hex64(&hash->word[2]);
}

// Reads the fixed text `word` at the start of `*text` and moves past it.
bool Expect(std::string_view* text, std::string_view word) {
  if (!text->starts_with(word)) return false;
  text->remove_prefix(word.size());
  return true;
}

// The number at the start of `*text` ("%d") and moves past it.
bool TakeInt(std::string_view* text, int32_t* out) {
  TextFieldScanner in(*text);
  if (!in.Int32(out)) return false;
  *text = in.Rest();
  return true;
}

std::string_view StripLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return end == line.npos ? line : line.substr(0, end);
}

}  // namespace

bool NimbIndexArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  return in.Int32(&index);
}

void NimbAgetArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int32(&index) && in.Int32(&link_form) && in.Int32(&base64) && in.Int32(&unused));
}

void NimbAvodArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int32(&mode) && in.Int32(&index) && in.Int32(&channels[0]) && in.Int32(&channels[1]) &&
         in.Int32(&channels[2]) && in.Int32(&channels[3]));
  fields = in.Count();
}

bool NimbFnumArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  if (!in.Int64(&size)) return false;
  const size_t star = argument.find('*');
  if (star == argument.npos || star + 1 == argument.size()) return false;
  name.assign(argument.substr(star + 1));
  return true;
}

void NimbQfndArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int64(&size) && in.Hex64(&quick0) && in.Hex64(&total0));
  fields = in.Count();
}

std::string NimbNumberReply::Encode() const { return FormatText("%d %d\r\n", code, value); }

int NimbNumberReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  (void)(in.Int32(&code) && in.Int32(&value));
  return in.Count();
}

std::string NimbAlogReply::Encode() const {
  return FormatText("235 %d %llX -2 0 %u 0\r\n", slot, static_cast<ull>(serial), server_version);
}

int NimbAlogReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  int32_t code = 0, user_class = 0, zero = 0;
  (void)(in.Int32(&code) && code == 235 && in.Int32(&slot) && in.Hex64(&serial) && in.Int32(&user_class) &&
         in.Int32(&zero) && in.Uint32(&server_version));
  return in.Count();
}

std::string NimbSlotReply::Encode() const { return FormatText("200 %d 0 0\r\n", work_slot); }

int NimbSlotReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  int32_t code = 0, zero = 0;
  (void)(in.Int32(&code) && in.Int32(&work_slot) && in.Int32(&zero) && in.Int32(&zero));
  return in.Count();
}

std::string NimbEntryReply::Encode() const {
  return FormatText("200 %lld %lld %d %llX %llX %llX %llX %llX %llX 0 0 0 0 0 *%s\r\n", static_cast<ll>(size),
                    static_cast<ll>(reserved), work_slot, static_cast<ull>(quick.word[0]),
                    static_cast<ull>(quick.word[1]), static_cast<ull>(quick.word[2]),
                    static_cast<ull>(total.word[0]), static_cast<ull>(total.word[1]),
                    static_cast<ull>(total.word[2]), name.c_str());
}

int NimbEntryReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  TextFieldScanner in(line);
  int32_t code = 0;
  (void)(in.Int32(&code) && in.Int64(&size) && in.Int64(&reserved) && in.Int32(&work_slot) && Hash3(in, &quick) &&
         Hash3(in, &total));
  const size_t star = line.find('*');
  name.assign(star == line.npos ? std::string_view() : line.substr(star + 1));
  return in.Count();
}

std::string NimbEntryValuesReply::Encode() const {
  return FormatText("218 %d %lld %lld %llX %llX %llX %llX %llX %llX 0 0 %d *%s\r\n", index, static_cast<ll>(size),
                    static_cast<ll>(reserved), static_cast<ull>(quick.word[0]), static_cast<ull>(quick.word[1]),
                    static_cast<ull>(quick.word[2]), static_cast<ull>(total.word[0]),
                    static_cast<ull>(total.word[1]), static_cast<ull>(total.word[2]), served, name.c_str());
}

int NimbEntryValuesReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  TextFieldScanner in(line);
  int32_t code = 0, zero = 0;
  (void)(in.Int32(&code) && in.Int32(&index) && in.Int64(&size) && in.Int64(&reserved) && Hash3(in, &quick) &&
         Hash3(in, &total) && in.Int32(&zero) && in.Int32(&zero) && in.Int32(&served));
  const size_t star = line.find('*');
  name.assign(star == line.npos ? std::string_view() : line.substr(star + 1));
  return in.Count();
}

std::string NimbShortLinkReply::Encode() const {
  return FormatText("228 ||%d|%lld|%llX|%llX*%s\r\n", base64 ? kShortLinkBase64Form : 0, static_cast<ll>(size),
                    static_cast<ull>(quick_xor), static_cast<ull>(total_word), name.c_str());
}

bool NimbShortLinkReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  int32_t form = 0;
  if (!Expect(&line, "228 ||") || !TakeInt(&line, &form) || !Expect(&line, "|")) return false;
  TextFieldScanner in(line);
  if (!in.Int64(&size)) return false;
  std::string_view rest = in.Rest();
  if (!Expect(&rest, "|")) return false;
  TextFieldScanner words(rest);
  if (!words.Hex64(&quick_xor)) return false;
  rest = words.Rest();
  if (!Expect(&rest, "|")) return false;
  TextFieldScanner last(rest);
  if (!last.Hex64(&total_word)) return false;
  rest = last.Rest();
  if (!Expect(&rest, "*")) return false;
  base64 = form == kShortLinkBase64Form;
  name.assign(rest);
  return true;
}

std::string NimbThreadStatusReply::Encode() const {
  return FormatText("200 Thread:%d Status=%s Vod task=%d %s [Start by:%d]\r\n", slot,
                    alive ? "Active" : "Not active", file_task, busy ? "Run" : "Wait", started_by);
}

bool NimbThreadStatusReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 Thread:") || !TakeInt(&line, &slot) || !Expect(&line, " Status=")) return false;
  if (Expect(&line, "Active"))
    alive = true;
  else if (Expect(&line, "Not active"))
    alive = false;
  else
    return false;
  if (!Expect(&line, " Vod task=") || !TakeInt(&line, &file_task)) return false;
  if (Expect(&line, " Run"))
    busy = true;
  else if (Expect(&line, " Wait"))
    busy = false;
  else
    return false;
  return Expect(&line, " [Start by:") && TakeInt(&line, &started_by) && line == "]";
}

std::string NimbStartedReply::Encode() const { return FormatText("208 %d Success to start the nimb!\r\n", slot); }

int NimbStartedReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  int32_t code = 0;
  (void)(in.Int32(&code) && code == 208 && in.Int32(&slot));
  return in.Count();
}

std::string NimbQfndReply::Encode() const {
  return FormatText("200 num=%d path=%s filename=%s\r\n", index, path.c_str(), name.c_str());
}

bool NimbQfndReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 num=") || !TakeInt(&line, &index) || !Expect(&line, " path=")) return false;
  const size_t name_at = line.rfind(" filename=");
  if (name_at == line.npos) return false;
  path.assign(line.substr(0, name_at));
  name.assign(line.substr(name_at + std::string_view(" filename=").size()));
  return true;
}

std::string NimbChkfReply::Encode() const { return FormatText("200 Success found the file at:%d\r\n", index); }

bool NimbChkfReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  return Expect(&line, "200 Success found the file at:") && TakeInt(&line, &index) && line.empty();
}

void NimbAdopArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int32(&first) && in.Int32(&second) && in.Int64(&third) && in.Int32(&fourth) && in.Int64(&fifth));
  fields = in.Count();
}

void NimbRadmArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int32(&sub_command) && in.Int32(&value));
  fields = in.Count();
  const size_t star = argument.find('*');
  has_star = star != argument.npos;
  star_text.assign(has_star ? StripLineEnd(argument.substr(star)) : std::string_view());
}

std::string NimbStreamUrlsReply::Encode() const {
  return FormatText("200 %s<?|?>%s\r\n", first.c_str(), second.c_str());
}

bool NimbStreamUrlsReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 ")) return false;
  const size_t split = line.find("<?|?>");
  if (split == line.npos) return false;
  first.assign(line.substr(0, split));
  second.assign(line.substr(split + 5));
  return true;
}

std::string NimbStartValuesReply::Encode() const {
  return FormatText("200 %llX %llX\r\n", static_cast<ull>(first), static_cast<ull>(second));
}

int NimbStartValuesReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  int32_t code = 0;
  (void)(in.Int32(&code) && code == 200 && in.Hex64(&first) && in.Hex64(&second));
  return in.Count();
}

namespace {

// "<fixed text><number><fixed end>" lines.
bool DecodeNumberBetween(std::string_view line, std::string_view head, std::string_view tail, int32_t* out) {
  line = StripLineEnd(line);
  return Expect(&line, head) && TakeInt(&line, out) && line == tail;
}

}  // namespace

std::string NimbLogLevelReply::Encode() const { return FormatText("200 Reset log level to %d\r\n", level); }
bool NimbLogLevelReply::Decode(std::string_view line) {
  return DecodeNumberBetween(line, "200 Reset log level to ", "", &level);
}

std::string NimbBanReply::Encode() const { return FormatText("200 Ban command OK [%d]\r\n", slot); }
bool NimbBanReply::Decode(std::string_view line) { return DecodeNumberBetween(line, "200 Ban command OK [", "]", &slot); }

std::string NimbRadmReply::Encode() const { return FormatText("200 command ok [%d]\r\n", value); }
bool NimbRadmReply::Decode(std::string_view line) { return DecodeNumberBetween(line, "200 command ok [", "]", &value); }

std::string NimbOutOfRangeReply::Encode() const { return FormatText("450 %d Out of range\r\n", count); }
bool NimbOutOfRangeReply::Decode(std::string_view line) {
  return DecodeNumberBetween(line, "450 ", " Out of range", &count);
}

std::string NimbBroadcastReply::Encode() const { return FormatText("200 Command ok :%d\r\n", count); }
bool NimbBroadcastReply::Decode(std::string_view line) {
  return DecodeNumberBetween(line, "200 Command ok :", "", &count);
}

std::string NimbVersionReply::Encode() const {
  return FormatText("200 %d %d *%s\r\n", major, minor, update_url.c_str());
}

bool NimbVersionReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 ") || !TakeInt(&line, &major) || !Expect(&line, " ") || !TakeInt(&line, &minor) ||
      !Expect(&line, " *"))
    return false;
  update_url.assign(line);
  return true;
}

std::string NimbSessionStateLine::Encode() const {
  return FormatText("%s=%d status=%s userid=%lld login=%s ipv4=%u.%u.%u.%u full_ip=%llX:%llX online_time=%lld seconds\r\n",
                    reply ? "200 session" : "Session", slot, connected ? "Connect" : "Break  ",
                    static_cast<ll>(user_class), logged_in ? "Yes" : "No", ipv4 >> 24, (ipv4 >> 16) & 0xFF,
                    (ipv4 >> 8) & 0xFF, ipv4 & 0xFF, static_cast<ull>(address_high), static_cast<ull>(address_low),
                    static_cast<ll>(online_seconds));
}

bool NimbSessionStateLine::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (Expect(&line, "200 session="))
    reply = true;
  else if (Expect(&line, "Session="))
    reply = false;
  else
    return false;
  if (!TakeInt(&line, &slot) || !Expect(&line, " status=")) return false;
  if (Expect(&line, "Connect"))
    connected = true;
  else if (Expect(&line, "Break  "))
    connected = false;
  else
    return false;
  if (!Expect(&line, " userid=")) return false;
  TextFieldScanner user(line);
  if (!user.Int64(&user_class)) return false;
  line = user.Rest();
  if (Expect(&line, " login=Yes"))
    logged_in = true;
  else if (Expect(&line, " login=No"))
    logged_in = false;
  else
    return false;
  if (!Expect(&line, " ipv4=")) return false;
  ipv4 = 0;
  for (int i = 0; i < 4; ++i) {
    int32_t part = 0;
    if ((i > 0 && !Expect(&line, ".")) || !TakeInt(&line, &part) || part < 0 || part > 255) return false;
    ipv4 = ipv4 << 8 | static_cast<uint32_t>(part);
  }
  if (!Expect(&line, " full_ip=")) return false;
  TextFieldScanner high(line);
  if (!high.Hex64(&address_high)) return false;
  line = high.Rest();
  if (!Expect(&line, ":")) return false;
  TextFieldScanner rest(line);
  if (!rest.Hex64(&address_low)) return false;
  line = rest.Rest();
  if (!Expect(&line, " online_time=")) return false;
  TextFieldScanner online(line);
  if (!online.Int64(&online_seconds)) return false;
  line = online.Rest();
  return line == " seconds";
}

std::string NimbCommandResultReply::Encode() const {
  return success ? "200 Command success\r\n" : nimb_reply::kCommandFailed;
}

bool NimbCommandResultReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  success = line == "200 Command success";
  return success || line == "400 Command failed";
}

void NimbUaopArgument::Decode(std::string_view argument) {
  TextFieldScanner in(argument);
  (void)(in.Int32(&sub_command) && in.Int32(&second) && in.Int32(&third));
  fields = in.Count();
  const size_t star = argument.find('*');
  has_star = star != argument.npos;
  address.assign(has_star ? StripLineEnd(argument.substr(star + 1)) : std::string_view());
}

std::string NimbAdvertTotalReply::Encode() const {
  return FormatText("200 Total adv items:%d ,request times:%lld\r\n", entries, static_cast<ll>(choices));
}

bool NimbAdvertTotalReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 Total adv items:") || !TakeInt(&line, &entries) || !Expect(&line, " ,request times:"))
    return false;
  TextFieldScanner in(line);
  return in.Int64(&choices) && in.Rest().empty();
}

std::string NimbAdvertItemReply::Encode() const {
  return FormatText("200 %d %lld %s\r\n", weight, static_cast<ll>(hits), address.c_str());
}

bool NimbAdvertItemReply::Decode(std::string_view line) {
  line = StripLineEnd(line);
  if (!Expect(&line, "200 ") || !TakeInt(&line, &weight) || !Expect(&line, " ")) return false;
  TextFieldScanner in(line);
  if (!in.Int64(&hits)) return false;
  line = in.Rest();
  if (!Expect(&line, " ") || line.empty()) return false;
  address.assign(line);
  return true;
}
