#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "base/Jq_FMemory.h"
#include "base/Jq_Memory.h"
#include "base/Jq_String.h"

namespace {

std::string Held(const Jq_Memory& m) {
  return std::string(reinterpret_cast<const char*>(m.GetData()), m.GetLength());
}

TEST(JqFMemory, HoldsExactlyItsSizeAndRefusesBytesBeyondIt) {
  Jq_FMemory memory;
  EXPECT_FALSE(memory.PutByte(0, 1)) << "an empty buffer took a byte";
  EXPECT_FALSE(memory.Alloc(0));
  ASSERT_TRUE(memory.Alloc(8));
  EXPECT_TRUE(memory.IsValid());
  EXPECT_TRUE(memory.PutByte(7, 0xAB));
  EXPECT_EQ(memory.GetData()[7], 0xAB);
  EXPECT_FALSE(memory.PutByte(8, 0xCD)) << "a byte at index == size was accepted";
  memory.Free();
  EXPECT_EQ(memory.GetData(), nullptr);
  EXPECT_FALSE(memory.IsValid());
}

TEST(JqMemory, AppendIntoEmptyAllocatesLengthPlusOneAndTerminates) {
  Jq_Memory memory;
  ASSERT_TRUE(memory.Append("0123456789", 10));
  EXPECT_EQ(memory.GetSize(), 11u);
  EXPECT_EQ(memory.GetLength(), 10u);
  EXPECT_EQ(memory.GetByte(10), 0) << "no zero after the held bytes";
  EXPECT_EQ(memory.FreeRoom(), 0u);
  EXPECT_FALSE(memory.Append(nullptr, 3));
  EXPECT_FALSE(memory.Append("x", 0));
}

TEST(JqMemory, GrowsByTheDoublingRule) {
  struct Case {
    uint64_t held;
    uint64_t appended;
    uint64_t grown_size;
  };
  // 5 does not fit into 16 - 11 (one byte stays for the zero): doubled; 40 is
  // not below the old size: 2 * 16 + 40 + 1.
  const Case cases[] = {{11, 5, 32}, {0, 40, 73}, {11, 4, 16}};
  for (const Case& c : cases) {
    Jq_Memory memory;
    ASSERT_TRUE(memory.Alloc(16));
    const std::string first(c.held, 'a'), second(c.appended, 'b');
    if (c.held) {
      ASSERT_TRUE(memory.Append(first.data(), c.held));
    }
    ASSERT_TRUE(memory.Append(second.data(), c.appended));
    EXPECT_EQ(memory.GetSize(), c.grown_size) << "held " << c.held << ", appended " << c.appended;
    EXPECT_EQ(Held(memory), first + second);
    EXPECT_EQ(memory.GetByte(memory.GetLength()), 0);
  }
}

TEST(JqMemory, AppendOfItsOwnBytesSurvivesGrowth) {
  Jq_Memory memory;
  ASSERT_TRUE(memory.Append("abcdef", 6));
  ASSERT_TRUE(memory.Append(memory.GetData(), memory.GetLength()));
  EXPECT_EQ(Held(memory), "abcdefabcdef");
}

TEST(JqMemory, AllocOfTheSameSizeKeepsTheBufferAndEmptiesIt) {
  Jq_Memory memory;
  ASSERT_TRUE(memory.Alloc(16));
  ASSERT_TRUE(memory.Append("0123456789abcde", 15));
  EXPECT_EQ(memory.FreeRoom(), 0u);
  const uint8_t* before = memory.GetData();
  ASSERT_TRUE(memory.Alloc(16));
  EXPECT_EQ(memory.GetData(), before);
  EXPECT_EQ(memory.GetLength(), 0u);
  EXPECT_EQ(memory.FreeRoom(), 15u);
  EXPECT_FALSE(memory.Alloc(0));
}

TEST(JqMemory, LengthAndTerminatorStayInsideTheBuffer) {
  Jq_Memory memory;
  EXPECT_FALSE(memory.SetLength(0)) << "no buffer is held";
  EXPECT_FALSE(memory.SetTerminator(0));
  EXPECT_EQ(memory.GetByte(0), 0);
  ASSERT_TRUE(memory.Append("hello world", 11));  // size 12
  EXPECT_FALSE(memory.SetLength(12));
  EXPECT_TRUE(memory.SetLength(5));
  EXPECT_EQ(Held(memory), "hello");
  EXPECT_STREQ(reinterpret_cast<const char*>(memory.GetData()), "hello");
  EXPECT_TRUE(memory.SetTerminator(2));
  EXPECT_FALSE(memory.SetTerminator(12));
  EXPECT_EQ(memory.GetByte(12), 0);
  memory.Clear();
  EXPECT_EQ(memory.GetLength(), 0u);
  EXPECT_NE(memory.GetData(), nullptr) << "Clear gave the buffer up";
  memory.Free();
  EXPECT_EQ(memory.GetData(), nullptr);
}

TEST(JqString, TrimLeftRemovesOnlyLeadingBlanks) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {{"  a b ", "a b "}, {"    ", ""}, {"abc", "abc"}, {"\t x", "\t x"}};
  for (const Case& c : cases) {
    Jq_String s;
    ASSERT_TRUE(s.Assign(c.text));
    s.TrimLeft();
    EXPECT_STREQ(s.GetText(), c.trimmed) << "from \"" << c.text << "\"";
    EXPECT_EQ(s.GetLength(), std::strlen(c.trimmed));
  }
}

TEST(JqString, EmptyAssignHoldsNoBufferAndFindsNothing) {
  Jq_String s;
  ASSERT_TRUE(s.Assign("10.0.0.1-10.0.0.9"));
  const char* dash = s.FindChar('-');
  ASSERT_NE(dash, nullptr);
  EXPECT_EQ(dash - s.GetText(), 8);
  EXPECT_EQ(s.FindChar('#'), nullptr);
  EXPECT_EQ(s.FindChar('\0'), nullptr) << "the terminator is not part of the text";
  ASSERT_TRUE(s.Assign(""));
  EXPECT_STREQ(s.GetText(), "");
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_EQ(s.FindChar('1'), nullptr);
  ASSERT_TRUE(s.Assign(nullptr));
  EXPECT_STREQ(s.GetText(), "");
}

}  // namespace
