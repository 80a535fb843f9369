/*
 * Feeds short XML texts to XmlShape under tiny limits and compares its verdict, its reason and its
 * counts with a table. Each row runs through a fresh counter three times, cut into pieces of
 * different sizes, so a result that depends on where the input is split fails.
 */
#include <qvplatform/XmlShape.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Small enough for a one-line document to cross each bound: 8 elements, 3 levels, 2 attributes in
// one tag, 4 in all, and 3 different attribute names.
constexpr qvp::XmlShapeLimits kLimits{8, 3, 2, 4, 3};

struct Counted {
    bool within;
    std::size_t elements, attributes;
    std::string why;
};

// The piece size must be above zero, or the loop would not advance.
Counted count(const std::string& xml, std::size_t piece) {
    qvp::XmlShape shape(kLimits);
    bool within = true;
    // add() stands left of the && so that later pieces are still fed after one was refused, while
    // a false verdict stays false.
    for (std::size_t at = 0; at < xml.size(); at += piece) within = shape.add(xml.substr(at, piece)) && within;
    return {within, shape.elements(), shape.attributes(), shape.why()};
}

}  // namespace

// Only what a parser takes as elements and attributes counts: nothing in
// comments, CDATA, instructions, declarations, attribute values or text, and
// the same whichever pieces the bytes arrive in.
TEST(XmlShape, CountsElementsAndAttributesAsAParserSeesThem) {
    struct Case {
        std::string xml;
        Counted expected;
    } cases[] = {
        {"<?xml version=\"1.0\"?><a x=\"1\" y='2'><b/><c></c></a>", {true, 3, 2, ""}},
        {"<a><!-- <b x=\"1\"> -- - --><![CDATA[<c y=\"2\"/>]]><?pi <d z=\"3\"?></a>", {true, 1, 0, ""}},
        {"<a x=\"<b y='1'/> = >\" y='\"/>'>text = &lt;&amp; ></a>", {true, 1, 2, ""}},
        {"<a\n\tx = \"1\"\n/><b\ty\r\n=\n'2'/>", {true, 2, 2, ""}},
        // a depth of 3 is kept after closed elements, empty ones too
        {"<a><b><c/></b><b><c></c></b></a>", {true, 5, 0, ""}},
        {"<a x=\"1\" y=\"2\" z=\"3\"/>", {false, 1, 3, "more than 2 attributes in one start tag"}},
        {"<a><b><c><d/></c></b></a>", {false, 4, 0, "elements nested more than 3 deep"}},
        {"<a><b/><b/><b/><b/><b/><b/><b/><b/></a>", {false, 9, 0, "more than 8 elements"}},
        {"<a x='1' y='1'><b x='1' y='1'/><c z='1'/></a>", {false, 3, 5, "more than 4 attributes"}},
        {"<a p='1'><b q='1'/><c r='1'/><d s='1'/></a>", {false, 4, 4, "more than 3 attribute names"}},
        {"<a x='1'><b x='1'/><c x='1'/><d x='1'/></a>", {true, 4, 4, ""}},
    };
    for (const Case& c : cases) {
        // Single bytes split every marker, such as the end of a comment or of CDATA; threes split
        // them at shifting places.
        for (std::size_t piece : {c.xml.size(), std::size_t{1}, std::size_t{3}}) {
            const Counted got = count(c.xml, piece);
            EXPECT_EQ(got.within, c.expected.within) << c.xml << " in pieces of " << piece;
            EXPECT_EQ(got.why, c.expected.why) << c.xml << " in pieces of " << piece;
            // Beyond a limit only the verdict and the reason are compared, so the counts in those
            // rows have no effect.
            if (c.expected.within) {
                EXPECT_EQ(got.elements, c.expected.elements) << c.xml << " in pieces of " << piece;
                EXPECT_EQ(got.attributes, c.expected.attributes) << c.xml << " in pieces of " << piece;
            }
        }
    }
}
