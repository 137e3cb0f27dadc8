#include "base/CPictUrlCode.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/pict_image.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

PictImage Gradient(uint32_t width, uint32_t height, uint32_t bits) {
  PictImage image;
  image.width = width;
  image.height = height;
  image.bits_per_pixel = bits;
  image.pixels.resize(image.PixelBytes());
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i * 31 + i / 7);
  return image;
}

class PictUrlCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/picturlcode-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    TestClock::Reset();
    fs::remove_all(root_);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Carrier(const std::string& name, uint32_t width, uint32_t height, uint32_t bits) {
    const std::string path = Path(name);
    EXPECT_TRUE(SavePictFile(path.c_str(), Gradient(width, height, bits))) << "could not make " << name;
    return path;
  }
  static std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Decodes with the given capacity; the text is empty on failure.
  std::string Decode(const std::string& path, uint16_t capacity = 16000) {
    std::vector<char> buffer(capacity + 1, '#');
    uint16_t length = capacity;
    if (!code_.DecodeUrlFromImage(path.c_str(), buffer.data(), &length)) return "";
    EXPECT_EQ(buffer[length], '\0') << "no zero after the payload";
    return std::string(buffer.data(), length);
  }
  CPictUrlCode code_;
  std::string root_;
};

const std::string kLinks =
    "Jfile:|8|62FE|3|0|0|*abc\r\nzt://example/file.iso|4096|ABCDEF\r\nnimb://10.0.0.1:1234/share";

TEST_F(PictUrlCodeTest, PayloadReadsBackFromLosslessPictures) {
  const struct {
    const char* input;
    uint32_t bits;
    const char* output;
  } cases[] = {
      {"in.png", 24, "out.png"}, {"in.bmp", 24, "out.bmp"}, {"in2.png", 24, "OUT.BMP"},
      {"in2.bmp", 24, "out2.png"}, {"alpha.png", 32, "alpha-out.png"}, {"in32.bmp", 32, "out32.dib"},
  };
  for (const auto& c : cases) {
    // 61 pixels wide: BMP rows need padding at 24 bits.
    const std::string input = Carrier(c.input, 61, 9, c.bits);
    const std::string output = Path(c.output);
    ASSERT_TRUE(code_.EncodeUrlToImage(input.c_str(), output.c_str(), kLinks.data(), kLinks.size()))
        << c.input << " -> " << c.output << ": " << code_.GetMessageText();
    EXPECT_STREQ(code_.GetMessageText(), "");
    EXPECT_EQ(Decode(output), kLinks) << c.input << " -> " << c.output << ": " << code_.GetMessageText();
  }
}

TEST_F(PictUrlCodeTest, WritesAtDifferentTicksDifferButBothReadBack) {
  const std::string input = Carrier("in.png", 300, 4, 24);
  TestClock::SetTick(0x11223344);
  ASSERT_TRUE(code_.EncodeUrlToImage(input.c_str(), Path("a.bmp").c_str(), kLinks.data(), kLinks.size()));
  TestClock::SetTick(0x55667788);
  ASSERT_TRUE(code_.EncodeUrlToImage(input.c_str(), Path("b.bmp").c_str(), kLinks.data(), kLinks.size()));
  EXPECT_NE(FileBytes(Path("a.bmp")), FileBytes(Path("b.bmp"))) << "the tick did not change the pixel bytes";
  EXPECT_EQ(Decode(Path("a.bmp")), kLinks);
  EXPECT_EQ(Decode(Path("b.bmp")), kLinks);
}

TEST_F(PictUrlCodeTest, TamperedPictureIsRefused) {
  const std::string input = Carrier("in.png", 100, 3, 24);
  const std::string output = Path("out.png");
  ASSERT_TRUE(code_.EncodeUrlToImage(input.c_str(), output.c_str(), kLinks.data(), kLinks.size()));
  PictImage image;
  ASSERT_TRUE(LoadPictFile(output.c_str(), &image));
  image.pixels[16 + 10] ^= 0x01;  // one stored payload byte
  ASSERT_TRUE(SavePictFile(output.c_str(), image));
  EXPECT_EQ(Decode(output), "");
  EXPECT_STREQ(code_.GetMessageText(), "Bad image type or data lost");
}

TEST_F(PictUrlCodeTest, CapacityOneShortIsRefusedAndTheBufferLeftAlone) {
  const std::string input = Carrier("in.bmp", 100, 3, 24);
  const std::string output = Path("out.bmp");
  ASSERT_TRUE(code_.EncodeUrlToImage(input.c_str(), output.c_str(), kLinks.data(), kLinks.size()));
  std::vector<char> buffer(kLinks.size(), '#');
  uint16_t length = static_cast<uint16_t>(kLinks.size() - 1);
  EXPECT_FALSE(code_.DecodeUrlFromImage(output.c_str(), buffer.data(), &length));
  EXPECT_STREQ(code_.GetMessageText(), "Out of output buffer size!");
  EXPECT_EQ(length, kLinks.size() - 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(kLinks.size(), '#'));
  EXPECT_EQ(Decode(output, static_cast<uint16_t>(kLinks.size())), kLinks) << "a capacity of exactly the length";
}

TEST_F(PictUrlCodeTest, EncodeFailureTexts) {
  const std::string picture = Carrier("in.png", 40, 40, 24);
  const std::string narrow = Carrier("narrow.bmp", 8, 40, 24);  // a top row of 24 bytes
  const std::string not_picture = Path("text.png");
  std::ofstream(not_picture) << std::string(500, 'x');
  const std::string tiny = Path("tiny.png");
  std::ofstream(tiny) << std::string(20, 'x');
  const std::string big = Path("big.bin");
  std::ofstream(big) << std::string(20000, 'x');
  const std::string out = Path("out.png");
  const std::string missing = Path("missing.png");
  const std::string lossy = Path("out.jpg");
  const std::string no_folder = Path("no/out.png");
  const std::string payload(16001, 'p');
  const struct {
    const char* what;
    const char* input;
    const char* output;
    const char* payload;
    size_t length;
    const char* text;
  } cases[] = {
      {"no input path", nullptr, out.c_str(), "abcde", 5, "Found bad  parameters for encode"},
      {"no output path", picture.c_str(), nullptr, "abcde", 5, "Found bad  parameters for encode"},
      {"no payload", picture.c_str(), out.c_str(), nullptr, 5, "Found bad  parameters for encode"},
      {"payload of 3 bytes", picture.c_str(), out.c_str(), "abc", 3, "Found bad  parameters for encode"},
      {"missing input", missing.c_str(), out.c_str(), "abcde", 5, "Failed to open the input file"},
      {"input of 20 bytes", tiny.c_str(), out.c_str(), "abcde", 5,
       "Bad input file found or url size too long [must less than 16000]"},
      // Refused before the (non-picture) input is loaded.
      {"payload of 16001 bytes", big.c_str(), out.c_str(), payload.c_str(), payload.size(),
       "Bad input file found or url size too long [must less than 16000]"},
      {"input not a picture", not_picture.c_str(), out.c_str(), "abcde", 5,
       "Failed to open the input image file for read"},
      {"top row too short", narrow.c_str(), out.c_str(), "abcde", 5, "Image size too small for write data!"},
      {"lossy output", picture.c_str(), lossy.c_str(), "abcde", 5,
       "Failed to save output image file with default type!"},
      {"output folder missing", picture.c_str(), no_folder.c_str(), "abcde", 5,
       "Failed to save output image file with default type!"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(code_.EncodeUrlToImage(c.input, c.output, c.payload, c.length)) << c.what;
    EXPECT_STREQ(code_.GetMessageText(), c.text) << c.what;
  }
  EXPECT_FALSE(fs::exists(out)) << "a failed encode wrote its output";
  EXPECT_FALSE(fs::exists(lossy));
  EXPECT_TRUE(code_.EncodeUrlToImage(picture.c_str(), out.c_str(), "abcde", 5));
  EXPECT_STREQ(code_.GetMessageText(), "") << "a successful call kept an old failure text";
}

TEST_F(PictUrlCodeTest, DecodeFailureTexts) {
  const std::string plain = Carrier("plain.png", 40, 4, 24);  // no record
  const std::string narrow = Carrier("narrow.bmp", 6, 4, 24);  // a top row of 18 bytes
  const std::string not_picture = Path("text.png");
  std::ofstream(not_picture) << std::string(500, 'x');
  const std::string tiny = Path("tiny.png");
  std::ofstream(tiny) << std::string(20, 'x');
  const std::string missing = Path("missing.png");
  std::vector<char> buffer(100);
  uint16_t length = 99;
  const struct {
    const char* what;
    const char* path;
    void* buffer;
    uint16_t* length;
    const char* text;
  } cases[] = {
      {"no path", nullptr, buffer.data(), &length, "Bad parameters for decode"},
      {"no buffer", plain.c_str(), nullptr, &length, "Bad parameters for decode"},
      {"no length", plain.c_str(), buffer.data(), nullptr, "Bad parameters for decode"},
      {"missing file", missing.c_str(), buffer.data(), &length, "Failed to open the input file"},
      {"file of 20 bytes", tiny.c_str(), buffer.data(), &length, "Bad input file found"},
      {"not a picture", not_picture.c_str(), buffer.data(), &length, "Failed to open the input image file"},
      {"top row too short", narrow.c_str(), buffer.data(), &length, "Image size too small for read data!"},
      {"no record", plain.c_str(), buffer.data(), &length, "Unknow image data type!"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(code_.DecodeUrlFromImage(c.path, c.buffer, c.length)) << c.what;
    EXPECT_STREQ(code_.GetMessageText(), c.text) << c.what;
    EXPECT_EQ(length, 99) << c.what;
  }
}

}  // namespace
