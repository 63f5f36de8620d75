/*
 * Table-driven tests of time_text.h. Each conversion table pairs a text with whether it converts
 * and the value it should give. The loop checks the Try form and the throwing form together: the
 * output must stay untouched on failure, and the ConvertError text must match exactly.
 * FloatToStrGeneral is checked with both separators and by reading its output back through
 * TryStrToFloat, including the largest doubles, whose 15-digit text is cut. The ANSI tests cover
 * all 256 bytes both ways, the Windows-1252 range 0x80..0x9F, and UTF-8 that is unmappable or
 * ill-formed. GetLocalTime is compared with localtime of each second around the call.
 */
#include "platform/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform {
namespace {

const FormatSettings kDot{'.'};
const FormatSettings kComma{','};

// value is checked only when ok is true.
struct IntCase {
  const char* text;
  bool ok;
  int32_t value;
};

TEST(StrToIntTest, Table) {
  // Edge rows traced: "-2147483648" passes because the magnitude limit is 2147483648 and the
  // negated value is not above INT32_MAX; "-$FFFFFFFF" is 0u - 0xFFFFFFFF, which wraps to 1;
  // "$000000001" has nine digits but only one significant digit, so it stays under the limit of
  // eight.
  const IntCase cases[] = {
      {"8", true, 8},
      {"$8", true, 8},
      {"0x8", true, 8},
      {"0X1f", true, 31},
      {"x8", true, 8},
      {"X8", true, 8},
      {"$ff", true, 255},
      {" -1", true, -1},
      {"\t\r\n 12", true, 12},
      {"+7", true, 7},
      {"-$8", true, -8},
      {"-0x10", true, -16},
      {"007", true, 7},
      {"0", true, 0},
      {"-0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"00000000002147483647", true, 2147483647},
      {"$FFFFFFFF", true, -1},
      {"$80000000", true, INT32_MIN},
      {"$7FFFFFFF", true, INT32_MAX},
      {"$000000001", true, 1},  // leading zeros are not significant
      {"-$FFFFFFFF", true, 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$100000000", false, 0},  // nine significant hex digits
      {"abc", false, 0},
      {"8 ", false, 0},
      {"8x", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"$G", false, 0},
      {"1.5", false, 0},
      {"1,000", false, 0},
      {"--1", false, 0},
      {"- 1", false, 0},
      {"$-8", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // A sentinel that no successful case produces, so any write on failure shows.
    int32_t v = 12345;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(StrToInt(c.text), c.value);
    } else {
      EXPECT_EQ(v, 12345);  // untouched on failure
      // The message quotes the input exactly as given, blanks and all, with no trimming.
      try {
        StrToInt(c.text);
        ADD_FAILURE() << "no exception";
      } catch (const ConvertError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid integer value");
      }
    }
  }
}

struct FloatCase {
  const char* text;
  char separator;
  bool ok;
  double value;
};

TEST(StrToFloatTest, Table) {
  // Traces of the range rows: in "1e-400" the first digit has magnitude 0, and 0 + -400 < 0, so
  // the from_chars range error reads as zero; in "1000000e303" seven integer digits give magnitude
  // 6, and 6 + 303 >= 0 is an overflow and rejected; in "0.000001e-400" magnitude -6 plus -400 is
  // an underflow, so zero again.
  const FloatCase cases[] = {
      {"1.5", '.', true, 1.5},
      {"1.5", ',', false, 0},
      {"1,5", ',', true, 1.5},
      {"1,5", '.', false, 0},
      {" 1.5 ", '.', true, 1.5},
      {"\t1,5\t", ',', true, 1.5},
      {"100000", '.', true, 100000},
      {"100000", ',', true, 100000},
      {"1e3", '.', true, 1000},
      {"1E3", ',', true, 1000},
      {"1e+3", '.', true, 1000},
      {"2.5e-3", '.', true, 0.0025},
      {"2,5E-3", ',', true, 0.0025},
      {"1.", '.', true, 1},
      {"1,", ',', true, 1},
      {".5", '.', true, 0.5},
      {",5", ',', true, 0.5},
      {"-.5", '.', true, -0.5},
      {"+3", '.', true, 3},
      {"-100000.25", '.', true, -100000.25},
      {"0", '.', true, 0},
      {"1e-400", '.', true, 0},  // underflow is zero
      {"0.000001e-400", '.', true, 0},
      {"1,000", '.', false, 0},  // no thousands separator
      {"1.000,5", ',', false, 0},
      {"1e400", '.', false, 0},  // overflow
      {"1000000e303", '.', false, 0},
      {"", '.', false, 0},
      {"   ", '.', false, 0},
      {".", '.', false, 0},
      {"-", '.', false, 0},
      {"e3", '.', false, 0},
      {"1e", '.', false, 0},
      {"1e+", '.', false, 0},
      {"1.5.", '.', false, 0},
      {"1 5", '.', false, 0},
      {"abc", '.', false, 0},
      {"0x10", '.', false, 0},
      {"inf", '.', false, 0},
      {"nan", '.', false, 0},
      {"--1", '.', false, 0},
      {"1.5x", '.', false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' with '" + c.separator + "'");
    const FormatSettings fs{c.separator};
    // Sentinel as in the integer table: a failed parse must not write to v.
    double v = 12345;
    EXPECT_EQ(TryStrToFloat(c.text, fs, v), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value);
      EXPECT_DOUBLE_EQ(StrToFloat(c.text, fs), c.value);
    } else {
      EXPECT_EQ(v, 12345);
      try {
        StrToFloat(c.text, fs);
        ADD_FAILURE() << "no exception";
      } catch (const ConvertError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'") + c.text + "' is not a valid floating point value");
      }
    }
  }
}

TEST(StrToFloatTest, ExactDecimalConversion) {
  // Correct rounding, not digit-by-digit accumulation.
  double v = 0;
  // Exact equality with the literal holds only if the text is rounded correctly as a whole.
  ASSERT_TRUE(TryStrToFloat("0.1", kDot, v));
  EXPECT_EQ(v, 0.1);
  ASSERT_TRUE(TryStrToFloat("123456789012345678", kDot, v));
  EXPECT_EQ(v, 123456789012345678.0);
  // from_chars reads the unsigned "0" and the sign is applied afterwards, so the result must be
  // -0.0, not +0.0.
  ASSERT_TRUE(TryStrToFloat("-0", kDot, v));
  EXPECT_TRUE(std::signbit(v));
}

struct GeneralCase {
  double value;
  const char* dot;
  const char* comma;
};

TEST(FloatToStrGeneralTest, Table) {
  // Rows at the format boundaries: 1e15 has exponent 15, which is not below 15, so it is written
  // in scientific form; 999999999999999.9 rounds to 1.00000000000000e15 and lands there too;
  // 0.00001 has exponent -5 and stays fixed, while 0.000009999 has exponent -6 and goes
  // scientific; -0.0 gives "0" because the zero check runs before the sign is read.
  const GeneralCase cases[] = {
      {100000, "100000", "100000"},
      {0.5, "0.5", "0,5"},
      {-0.5, "-0.5", "-0,5"},
      {1e20, "1E20", "1E20"},
      {1.5e-6, "1.5E-6", "1,5E-6"},
      {123456789012345678.0, "1.23456789012346E17", "1,23456789012346E17"},
      {-123456789012345678.0, "-1.23456789012346E17", "-1,23456789012346E17"},
      {999999999999999.0, "999999999999999", "999999999999999"},
      {1e15, "1E15", "1E15"},
      {999999999999999.9, "1E15", "1E15"},  // rounds to 16 integer digits
      {0.00001, "0.00001", "0,00001"},
      {0.000009999, "9.999E-6", "9,999E-6"},
      {1.0 / 3.0, "0.333333333333333", "0,333333333333333"},
      {2.0 / 3.0, "0.666666666666667", "0,666666666666667"},
      {0, "0", "0"},
      {-0.0, "0", "0"},
      {1, "1", "1"},
      {-1, "-1", "-1"},
      {10, "10", "10"},
      {1234.5, "1234.5", "1234,5"},
      {0.1, "0.1", "0,1"},
      {0.1 + 0.2, "0.3", "0,3"},  // 0.30000000000000004 at 15 digits
      {123.456, "123.456", "123,456"},
      {0.000123, "0.000123", "0,000123"},
      {1e-300, "1E-300", "1E-300"},
      // 15 digits would round past the largest double: cut to 15 digits
      // instead, a text that reads back as the nearest double below.
      {1.7976931348623157e308, "1.79769313486231E308", "1,79769313486231E308"},
      {-1.7976931348623157e308, "-1.79769313486231E308", "-1,79769313486231E308"},
      {std::nextafter(1.7976931348623157e308, 0.0), "1.79769313486231E308", "1,79769313486231E308"},
      {1.79769313486231e308, "1.79769313486231E308", "1,79769313486231E308"},
      {1.5e308, "1.5E308", "1,5E308"},
      {4.9e-324, "4.94065645841247E-324", "4,94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN", "NAN"},
      {std::numeric_limits<double>::infinity(), "INF", "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF", "-INF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dot);
    // The separator appears only when fraction digits remain, so values such as 100000 and 1E20
    // are the same for both settings.
    EXPECT_EQ(FloatToStrGeneral(c.value, kDot), c.dot);
    EXPECT_EQ(FloatToStrGeneral(c.value, kComma), c.comma);
  }
}

TEST(FloatToStrGeneralTest, RoundTripsThroughStrToFloat) {
  const double max = std::numeric_limits<double>::max();
  // Every value has at most 15 significant digits, so its 15-digit text must read back exactly.
  const double values[] = {100000,
                           2.5,
                           0.0025,
                           1e20,
                           1.5e-6,
                           999999999999999.0,
                           12345.678};
  for (double v : values) {
    for (const FormatSettings& fs : {kDot, kComma}) {
      double back = 0;
      ASSERT_TRUE(TryStrToFloat(FloatToStrGeneral(v, fs), fs, back)) << v;
      EXPECT_EQ(back, v);
    }
  }
  // The largest doubles have no 15-digit text of their own: theirs reads
  // back as a slightly smaller double, never as a rejected text.
  for (double v : {max, -max, std::nextafter(max, 0.0), std::nextafter(std::nextafter(max, 0.0), 0.0),
                   -std::nextafter(max, 0.0)}) {
    for (const FormatSettings& fs : {kDot, kComma}) {
      double back = 0;
      ASSERT_TRUE(TryStrToFloat(FloatToStrGeneral(v, fs), fs, back)) << v;
      // The cut toward zero may only shrink the magnitude, and only in the 15th digit, which the
      // 1e-14 relative bound allows.
      EXPECT_LE(std::fabs(back), std::fabs(v));
      EXPECT_NEAR(back, v, std::fabs(v) * 1e-14);
    }
  }
}

TEST(AnsiTest, AllBytesRoundTrip) {
  std::string all;
  // The string holds all 256 bytes, including NUL, which std::string keeps.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // A round trip of the whole string needs each byte, including the five unassigned ones, to map
  // to its own code point that maps back to the same byte.
  const std::string utf8 = AnsiToUtf8(all);
  EXPECT_EQ(Utf8ToAnsi(utf8), all);
  // Every byte is one character: no byte may decode as '?' except '?' itself.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string back = Utf8ToAnsi(AnsiToUtf8(one));
    EXPECT_EQ(back, one) << b;
  }
}

struct MapCase {
  const char* name;
  std::string ansi;
  std::string utf8;
};

TEST(AnsiTest, MappingBothWays) {
  // The last row builds its strings with an explicit length, so the embedded NUL is converted
  // rather than ending the text.
  const MapCase cases[] = {
      {"em dash", "\x97", "\u2014"},
      {"euro", "\x80", "\u20AC"},
      {"en dash", "\x96", "\u2013"},
      {"trade mark", "\x99", "\u2122"},
      {"Y diaeresis", "\x9F", "\u0178"},
      {"single low quote", "\x82", "\u201A"},
      {"unassigned 81", "\x81", "\xC2\x81"},
      {"unassigned 8D", "\x8D", "\xC2\x8D"},
      {"unassigned 8F", "\x8F", "\xC2\x8F"},
      {"unassigned 90", "\x90", "\xC2\x90"},
      {"unassigned 9D", "\x9D", "\xC2\x9D"},
      {"nbsp", "\xA0", "\u00A0"},
      {"e acute", "\xE9", "\u00E9"},
      {"y diaeresis", "\xFF", "\u00FF"},
      {"plus minus range", "\xB1" "5V", "\u00B1" "5V"},
      {"ascii and nul", std::string("A\0z", 3), std::string("A\0z", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
}

TEST(AnsiTest, UnmappableAndInvalidBecomeQuestionMarks) {
  // Counts of '?' follow the maximal-prefix rule of DecodeUtf8: C0 is no valid lead and AF is a
  // lone continuation, giving two; after ED, A0 lies outside 80..9F, so ED, A0 and 80 give three;
  // F4 90 80 80 gives four the same way; E2 80 followed by A gives one '?' for the cut prefix,
  // then the A.
  const struct {
    const char* name;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"A macron", "\u0100", "?"},
      {"CJK", "a\u4E2Db", "a?b"},
      {"emoji", "\U0001F600!", "?!"},
      {"C1 80 not in code page", "\xC2\x80", "?"},  // U+0080: 0x80 is the euro sign
      {"lone continuation", "\x80", "?"},
      {"invalid byte FF", "x\xFFy", "x?y"},
      {"truncated two-byte", "\xC3", "?"},
      {"truncated three-byte", "\xE2\x80" "A", "?A"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi);
  }
}

TEST(LocalTimeTest, MatchesTheSystemClock) {
  // Every second from before to after is tried, so a second that ticks over during GetLocalTime
  // still matches.
  const time_t before = time(nullptr);
  const LocalTime t = GetLocalTime();
  const time_t after = time(nullptr);
  bool matched = false;
  for (time_t s = before; s <= after; ++s) {
    tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &s);
#else
    localtime_r(&s, &parts);
#endif
    matched |= parts.tm_year + 1900 == t.year && parts.tm_mon + 1 == t.month && parts.tm_mday == t.day &&
               parts.tm_hour == t.hour && parts.tm_min == t.minute && parts.tm_sec == t.second;
  }
  EXPECT_TRUE(matched) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":"
                       << t.second;
  // Milliseconds are checked only for their range, since no second clock here is read at the same
  // instant.
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
}

TEST(FormatSettingsTest, CLocaleUsesPoint) {
  // The test process runs in the C locale (no setlocale call); on Windows
  // the user's locale of the test machine (Wine's is English) has a point.
  EXPECT_EQ(UserFormatSettings().decimal_separator, '.');
}

}  // namespace
}  // namespace platform
