/*
 * Checks the CStr string class mainly through tables, where a row gives a starting text, an
 * operation and the expected outcome, and a loop runs it on a fresh string. Besides the text, the
 * tests pin the buffer sizes: growth adds 16 spare bytes, and shorter text keeps the buffer until
 * Compact or Realloc. ExpectSound confirms that length, capacity and terminator still agree. The
 * last tests cover requests that throw and broken preconditions that end the process.
 */
#include "Str.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <string>

namespace {

// Copies by the stored length rather than up to the terminator, so a length that disagrees with
// the text fails the comparison.
std::string S(const CStr& s) { return std::string(s.Buffer(), s.Length()); }

// the invariants every operation must keep
void ExpectSound(const CStr& s) {
    // ASSERT returns from this helper only, which keeps the reads below off a null buffer; the
    // calling test goes on.
    ASSERT_NE(s.Buffer(), nullptr);
    EXPECT_GE(s.BufferSize(), s.Length() + 1);
    EXPECT_EQ(s.Buffer()[s.Length()], '\0');
}

CStr& FormatThrough(CStr& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
CStr& FormatThrough(CStr& s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    s.FormatV(format, args);
    va_end(args);
    return s;
}

}  // namespace

// A size request is padded by 16 bytes and counts as at least 1, so 10 gives 26 while 0 and -5
// give 17. A text needs its length plus the terminator, so abc gives 3 + 1 + 16 = 20.
TEST(CStr, AllocatedSizes) {
    struct Case {
        const char* what;
        std::function<CStr()> make;
        uint64_t size;
        uint64_t length;
    } cases[] = {
        {"no argument", [] { return CStr(); }, 17, 0},
        {"size 0", [] { return CStr(0); }, 17, 0},
        {"size 10", [] { return CStr(size_t{10}); }, 26, 0},
        {"negative size", [] { return CStr(-5); }, 17, 0},
        {"text abc", [] { return CStr("abc"); }, 20, 3},
        {"empty text", [] { return CStr(""); }, 17, 0},
        {"copy of abc",
         [] {
             CStr a("abc");
             // Ten characters still fit the source's 20 bytes, yet the copy is sized from the
             // text: 10 + 1 + 16 = 27.
             a.Append("defghij");
             return CStr(a);
         },
         27, 10},
    };
    for (const auto& c : cases) {
        CStr s = c.make();
        EXPECT_EQ(s.BufferSize(), c.size) << c.what;
        EXPECT_EQ(s.Length(), c.length) << c.what;
        ExpectSound(s);
    }
}

TEST(CStr, GrowsByTheNeedPlusSixteenAndNeverShrinksUntilCompact) {
    CStr s("abc");
    const char* before = s.Buffer();
    s.Append("de");
    EXPECT_EQ(s.BufferSize(), 20u);
    EXPECT_EQ(s.Buffer(), before);  // rewritten in place
    EXPECT_EQ(S(s), "abcde");
    s.Append("01234567890123456789");
    EXPECT_EQ(s.Length(), 25u);
    EXPECT_EQ(s.BufferSize(), 25u + 1 + 16);
    s = "x";
    EXPECT_EQ(s.BufferSize(), 42u);
    s.Empty();
    EXPECT_EQ(s.BufferSize(), 42u);

    CStr c(24);
    EXPECT_EQ(c.BufferSize(), 40u);
    c = "abc";
    c.Compact();
    // Compact leaves no spare bytes, only the three characters and the terminator.
    EXPECT_EQ(c.BufferSize(), 4u);
    EXPECT_EQ(S(c), "abc");
    c.Compact();
    EXPECT_EQ(c.BufferSize(), 4u);
    ExpectSound(c);
}

// An empty needle matches at 0 in Find and FindNth, whatever nth is, but gives -1 in the reverse
// searches and a count of 0. Matches do not overlap and are taken from the left, so aa in aaa is
// found at 0 even by ReverseFind, and the second aa in aaaa is at 2.
TEST(CStr, SearchRules) {
    enum Op { Find, FindNth, ReverseFind, ReverseFindNth, FindCount, FindCountFrom };
    struct Case {
        const char* text;
        Op op;
        int n;  // nth, or the start of FindCountFrom
        const char* needle;
        int64_t expected;
    } cases[] = {
        {"abc", Find, 0, "x", -1},
        {"abc", Find, 0, "", 0},
        {"abc", Find, 0, "c", 2},
        {"", Find, 0, "", 0},
        {"abab", FindNth, 2, "ab", 2},
        {"abab", FindNth, 3, "ab", -1},
        {"abab", FindNth, 1, "ab", 0},
        {"aaaa", FindNth, 2, "aa", 2},  // non-overlapping
        {"aaa", FindNth, 2, "aa", -1},
        {"abc", FindNth, 1000000, "", 0},
        {"aaa", ReverseFind, 0, "aa", 0},
        {"abcb", ReverseFind, 0, "b", 3},
        {"abc", ReverseFind, 0, "x", -1},
        {"abc", ReverseFind, 0, "", -1},
        {"", ReverseFind, 0, "", -1},
        {"abcb", ReverseFindNth, 1, "b", 3},
        {"abcb", ReverseFindNth, 2, "b", 1},
        {"abcb", ReverseFindNth, 3, "b", -1},
        {"abc", ReverseFindNth, 1, "", -1},
        {"abab", FindCount, 0, "ab", 2},
        {"aaaaa", FindCount, 0, "aa", 2},
        {"abc", FindCount, 0, "", 0},
        {"abc", FindCount, 0, "x", 0},
        {"abab", FindCountFrom, 1, "ab", 1},
        {"abab", FindCountFrom, 4, "ab", 0},
        {"abab", FindCountFrom, 9, "ab", 0},
    };
    for (const auto& c : cases) {
        CStr s(c.text);
        int64_t got = 0;
        switch (c.op) {
            case Find: got = s.Find(c.needle); break;
            case FindNth: got = s.FindNth(c.n, c.needle); break;
            case ReverseFind: got = s.ReverseFind(c.needle); break;
            case ReverseFindNth: got = s.ReverseFindNth(c.n, c.needle); break;
            case FindCount: got = s.FindCount(c.needle); break;
            // The count starts at a position: from 1, abab holds one ab, at 2; a start at or past
            // the end gives 0.
            case FindCountFrom: got = s.FindCount(static_cast<uint64_t>(c.n), c.needle); break;
        }
        EXPECT_EQ(got, c.expected) << "op " << c.op << " n " << c.n << " of '" << c.needle << "' in '" << c.text << "'";
    }
}

// A start beyond the end changes nothing, while a length that runs past it is cut: on abcd,
// Remove(5, 1) has no effect and Remove(1, 10) leaves a. Insert at the length itself appends.
// Replace works from the left, so aaa with aa turned into b becomes ba.
TEST(CStr, Edits) {
    struct Case {
        const char* text;
        std::function<void(CStr&)> edit;
        const char* expected;
    } cases[] = {
        {"  a b  ", [](CStr& s) { s.Trim(); }, "a b"},
        {"   ", [](CStr& s) { s.Trim(); }, ""},
        {"\t\r\n\v\fx\f", [](CStr& s) { s.Trim(); }, "x"},
        {"  a ", [](CStr& s) { s.TrimLeft(); }, "a "},
        {"  a ", [](CStr& s) { s.TrimRight(); }, "  a"},
        {"abcab", [](CStr& s) { s.Replace("ab", "xyz"); }, "xyzcxyz"},
        {"abcab", [](CStr& s) { s.Replace(3, "ab", ""); }, "abc"},
        {"abcab", [](CStr& s) { s.Replace(5, "ab", "x"); }, "abcab"},
        {"abcab", [](CStr& s) { s.Replace(9, "ab", "x"); }, "abcab"},
        {"abcab", [](CStr& s) { s.Replace("", "x"); }, "abcab"},
        {"aaa", [](CStr& s) { s.Replace("aa", "b"); }, "ba"},
        {"abcd", [](CStr& s) { s.Remove(1, 10); }, "a"},
        {"abcd", [](CStr& s) { s.Remove(5, 1); }, "abcd"},
        {"abcd", [](CStr& s) { s.Remove(1, 2); }, "ad"},
        {"abcd", [](CStr& s) { s.Remove(1, 0); }, "abcd"},
        {"abcd", [](CStr& s) { s.Insert(4, "x"); }, "abcdx"},
        {"abcd", [](CStr& s) { s.Insert(5, "x"); }, "abcd"},
        {"abcd", [](CStr& s) { s.Insert(0, "xy"); }, "xyabcd"},
        {"abcd", [](CStr& s) { s.Trunc(4); }, "abcd"},
        {"abcd", [](CStr& s) { s.Trunc(2); }, "ab"},
        {"abcd", [](CStr& s) { s = s.Mid(4, 2); }, ""},
        {"abcd", [](CStr& s) { s = s.Mid(1, 2); }, "bc"},
        {"abcd", [](CStr& s) { s = s.Mid(1, 99); }, "bcd"},
        {"abcd", [](CStr& s) { s = s.Left(10); }, "abcd"},
        {"abcd", [](CStr& s) { s = s.Right(2); }, "cd"},
        {"abcd", [](CStr& s) { s = s.Right(9); }, "abcd"},
        {"aB1z", [](CStr& s) { s.Upper(); }, "AB1Z"},
        {"aB1Z", [](CStr& s) { s.Lower(); }, "ab1z"},
        {"abc", [](CStr& s) { s.Fill('*'); }, "***"},
        {"b",
         [](CStr& s) {
             s.Prepend("a").Append("c") << "d"
                                        << "e";
         },
         "abcde"},
        {"abc", [](CStr& s) { s.Empty().Append("z"); }, "z"},
    };
    for (const auto& c : cases) {
        CStr s(c.text);
        c.edit(s);
        EXPECT_EQ(S(s), c.expected) << "from '" << c.text << "'";
        ExpectSound(s);
    }
}

// Operands that lie in the string's own buffer, with and without growth.
TEST(CStr, OperandInsideOwnBuffer) {
    // An operand in the same buffer must be read before an edit moves or frees it. Replacing b in
    // abab with the buffer's own text must insert abab both times, which gives aababaabab;
    // re-reading the half-changed buffer would give something else.
    struct Case {
        const char* text;
        std::function<void(CStr&)> edit;
        const char* expected;
    } cases[] = {
        {"abc", [](CStr& s) { s.Append(s); }, "abcabc"},
        {"abc", [](CStr& s) { s.Append(s).Append(s).Append(s); }, "abcabcabcabcabcabcabcabc"},
        {"abcdef", [](CStr& s) { s = s.Buffer() + 2; }, "cdef"},
        {"abcdef", [](CStr& s) { s = s.Buffer(); }, "abcdef"},
        {"abc",
         [](CStr& s) {
             CStr& self = s;
             s = self;
         },
         "abc"},
        {"abcdef", [](CStr& s) { s.Insert(1, s.Buffer() + 3); }, "adefbcdef"},
        {"abcdef", [](CStr& s) { s.Prepend(s.Buffer() + 4); }, "efabcdef"},
        {"abab", [](CStr& s) { s.Replace("b", s.Buffer()); }, "aababaabab"},
        {"abab", [](CStr& s) { s.Replace(s.Buffer() + 2, "x"); }, "xx"},
        {"abab", [](CStr& s) { s.Replace(s.Buffer() + 3, "xx"); }, "axxaxx"},
        {"ab", [](CStr& s) { s.Format("%s-%s-%s-%s", s.Buffer(), s.Buffer(), s.Buffer(), s.Buffer()); }, "ab-ab-ab-ab"},
    };
    for (const auto& c : cases) {
        CStr s(c.text);
        s.Compact();  // no spare room: every growing edit reallocates
        c.edit(s);
        EXPECT_EQ(S(s), c.expected) << "from '" << c.text << "'";
        ExpectSound(s);

        // The second pass requests 200 bytes and the longest result has 24 characters, so the text
        // can shift in place, where an operand could be overwritten rather than freed.
        CStr roomy(size_t{200});
        roomy = c.text;
        c.edit(roomy);
        EXPECT_EQ(S(roomy), c.expected) << "from '" << c.text << "' with room";
    }
}

TEST(CStr, Format) {
    CStr s;
    s.Format("%d-%s", 42, "x");
    EXPECT_EQ(S(s), "42-x");
    EXPECT_EQ(s.BufferSize(), 55u);  // n = 0 + 1 + 5 + 32, room for n + 1
    std::string longText(1000, 'q');
    s.Format("<%s>", longText.c_str());
    EXPECT_EQ(s.Length(), 1002u);
    EXPECT_EQ(S(s), "<" + longText + ">");
    ExpectSound(s);

    // several attempts from one argument list
    std::string parts[3] = {std::string(300, 'a'), std::string(300, 'b'), std::string(300, 'c')};
    // The result has 904 characters and the first estimate is 1 + 1 + 11 + 32 = 45, so formatting
    // is repeated; a va_list can be walked just once, so each try needs its own copy.
    CStr v("x");
    FormatThrough(v, "%s|%d|%s|%s", parts[0].c_str(), 7, parts[1].c_str(), parts[2].c_str());
    EXPECT_EQ(S(v), parts[0] + "|7|" + parts[1] + "|" + parts[2]);

    // a formatter error (a wide character the C locale cannot write) leaves
    // an empty text instead of growing for ever
    CStr e("before");
    // A program starts in the C locale, where U+00E9 cannot be converted; the failure does not
    // depend on the buffer size, so a retry would fail as well.
    e.Format("%ls", L"\u00e9\u00e9");
    EXPECT_TRUE(e.IsEmpty());
    ExpectSound(e);
}

TEST(CStr, FormatBufferSizes) {
    // first estimate: length + 1 + format length + 32; room for one more
    CStr s;
    s.Format("%s", "abc");  // n = 0 + 1 + 2 + 32 = 35, room for 36 -> 52
    EXPECT_EQ(s.BufferSize(), 52u);
    CStr t;
    std::string text(40, 'a');
    t.Format("%s", text.c_str());  // 35 too small, 70 fits -> 71 + 16
    EXPECT_EQ(t.BufferSize(), 87u);
    EXPECT_EQ(S(t), text);
}

TEST(CStr, ComparisonAndNumbers) {
    CStr s("Abc");
    EXPECT_EQ(s.Compare("Abc"), 0);
    EXPECT_LT(s.Compare("abc"), 0);
    EXPECT_GT(s.Compare("Ab"), 0);
    EXPECT_EQ(s.CompareNoCase("aBC"), 0);
    EXPECT_LT(s.CompareNoCase("abd"), 0);
    EXPECT_TRUE(s == "Abc");
    EXPECT_TRUE(s != "abc");
    EXPECT_EQ(s[1], 'b');

    // GetInt skips blanks, takes a sign, stops at the first other character and clamps to the int
    // range; text without leading digits gives 0.
    struct {
        const char* text;
        int value;
    } numbers[] = {
        {"  -42x", -42}, {"+7", 7}, {"x1", 0}, {"", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
    for (const auto& n : numbers) EXPECT_EQ(CStr(n.text).GetInt(), n.value) << n.text;
}

TEST(CStr, SizesThatCannotBeHadThrowBadAlloc) {
    // Adding the 16 spare bytes to these sizes would wrap to 15 and 7, a tiny buffer for a huge
    // request, so the overflow has to be caught first.
    EXPECT_THROW(CStr(UINT64_MAX), std::bad_alloc);
    EXPECT_THROW(CStr(UINT64_MAX - 8), std::bad_alloc);
}

TEST(CStr, ReallocGivesAnEmptyTerminatedBuffer) {
    CStr s("some text");
    // Realloc takes the size as given, without the 16 spare bytes, and drops the text.
    char* p = s.Realloc(8);
    ASSERT_EQ(p, s.Buffer());
    EXPECT_EQ(s.BufferSize(), 8u);
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_STREQ(s.Buffer(), "");
    ExpectSound(s);
    // Eleven bytes are needed and 8 are there, so Append must grow from the size Realloc set.
    s.Append("abcdefghij");
    EXPECT_EQ(S(s), "abcdefghij");
}

TEST(CStrDeathTest, ProgrammingErrorsStopWithTheCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* none = nullptr;
    EXPECT_DEATH({ CStr s(none); }, "Str:[0-9]+: assertion failed: pszStr");
    // nth counts from 1, so 0 is a caller's error, unlike an nth that is too high, which gives -1.
    EXPECT_DEATH(
        {
            CStr s("a");
            (void)s.FindNth(0, "a");
        },
        "nth > 0 && pszStr");
    // Negative arguments stop the program, while ones that are too large are cut or ignored.
    EXPECT_DEATH(
        {
            CStr s("a");
            s.Remove(0, -1);
        },
        "pos >= 0 && len >= 0");
    // Even an empty text needs one byte for its terminator.
    EXPECT_DEATH(
        {
            CStr s("a");
            s.Realloc(0);
        },
        "dwSize > 0");
}
