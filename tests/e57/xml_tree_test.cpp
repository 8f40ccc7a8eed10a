// The XML section as an element tree: every element type with its attributes and defaults, and
// the faults of a broken section.
#include "e57_files.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace e57_files;
using testing_support::TempDir;

std::filesystem::path fileWithXml(const TempDir& dir, const std::string& xml) {
    const std::filesystem::path path = dir / "x.e57";
    writeBytes(path, Layout().finish(xml));
    return path;
}

TEST(XmlTree, EveryElementTypeWithItsAttributes) {
    TempDir dir;
    // Besides every type, the text checks spaces around a ScaledInteger value, "+1" as a float
    // bound, an entity in plain text, and two CDATA sections split so that "]]>" survives.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<e57Root type="Structure" xmlns="http://www.astm.org/COMMIT/E57/2010-e57-v1.0">
  <i type="Integer" minimum="-5" maximum="9">7</i>
  <iDefault type="Integer"/>
  <s type="ScaledInteger" minimum="0" maximum="4095" scale="0.001" offset="-2.5"> 1000 </s>
  <f type="Float">1.25e-3</f>
  <fSingle type="Float" precision="single"/>
  <fRange type="Float" precision="single" minimum="0" maximum="+1"/>
  <text type="String"><![CDATA[a <b> & ]]]]><![CDATA[>c]]></text>
  <plain type="String">x &amp; y</plain>
  <blob type="Blob" fileOffset="1024" length="77"/>
  <v type="Vector" allowHeterogeneousChildren="1"><a type="Integer">1</a><b type="Integer">2</b></v>
  <pose type="Structure"><rotation type="Structure"><w type="Float">0.5</w></rotation></pose>
  <cv type="CompressedVector" fileOffset="48" recordCount="12">
    <prototype type="Structure"><x type="Float"/></prototype>
    <codecs type="Vector" allowHeterogeneousChildren="1"/>
  </cv>
</e57Root>)";
    const e57::Reader reader(fileWithXml(dir, xml));
    const e57::Node& root = reader.root();
    const e57::Node* i = root.child("i");
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->type, e57::NodeType::Integer);
    EXPECT_EQ(i->integer, 7);
    EXPECT_EQ(i->minimum, -5);
    EXPECT_EQ(i->maximum, 9);
    // With no attributes, an Integer is 0 and its range is the whole int64 range.
    EXPECT_EQ(root.child("iDefault")->integer, 0);
    EXPECT_EQ(root.child("iDefault")->minimum, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(root.child("iDefault")->maximum, std::numeric_limits<std::int64_t>::max());
    const e57::Node* s = root.child("s");
    EXPECT_EQ(s->type, e57::NodeType::ScaledInteger);
    EXPECT_EQ(s->integer, 1000);
    // number() applies scale and then offset: 1000 * 0.001 - 2.5 = -1.5.
    EXPECT_DOUBLE_EQ(s->number(), 1000 * 0.001 - 2.5);
    EXPECT_EQ(root.child("f")->real, 1.25e-3);
    EXPECT_FALSE(root.child("f")->singlePrecision);
    // Double-precision floats default to the double range, and single-precision ones to the float
    // range.
    EXPECT_EQ(root.child("f")->realMinimum, std::numeric_limits<double>::lowest());
    EXPECT_TRUE(root.child("fSingle")->singlePrecision);
    EXPECT_EQ(root.child("fSingle")->realMaximum, std::numeric_limits<float>::max());
    EXPECT_EQ(root.child("fSingle")->realMinimum, std::numeric_limits<float>::lowest());
    EXPECT_EQ(root.child("fRange")->realMinimum, 0);
    EXPECT_EQ(root.child("fRange")->realMaximum, 1);
    EXPECT_EQ(root.child("text")->text, "a <b> & ]]>c");
    EXPECT_EQ(root.child("plain")->text, "x & y");
    EXPECT_EQ(root.child("blob")->type, e57::NodeType::Blob);
    // The reader keeps these values, though the file holds no data at that offset.
    EXPECT_EQ(root.child("blob")->fileOffset, 1024u);
    EXPECT_EQ(root.child("blob")->blobLength, 77u);
    EXPECT_EQ(root.child("v")->children.size(), 2u);
    EXPECT_TRUE(root.child("v")->heterogeneous);
    // find follows a slash-separated path and gives nullptr when any step is missing.
    EXPECT_EQ(root.find("pose/rotation/w")->number(), 0.5);
    EXPECT_EQ(root.find("pose/rotation/x"), nullptr);
    const e57::Node* cv = root.child("cv");
    EXPECT_EQ(cv->type, e57::NodeType::CompressedVector);
    EXPECT_EQ(cv->recordCount, 12u);
    // The offset is stored as given; opening does not read the section.
    EXPECT_EQ(cv->fileOffset, 48u);
    EXPECT_NE(cv->find("prototype/x"), nullptr);
}

// depth nested, empty Structure elements, all named s.
std::string deeplyNested(int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<s type=\"Structure\">";
    for (int i = 0; i < depth; ++i)
        xml += "</s>";
    return xml;
}

TEST(XmlTree, BrokenSectionsFailNamingTheFault) {
    struct Case {
        std::string name;
        std::string body; // inside the root structure
        std::string code;
    };
    // 9223372036854775808 is one past the int64 maximum. Seventy levels of nesting count as a
    // parse failure, not as a bad element.
    const std::vector<Case> cases = {
        {"unclosed element", "<a type=\"Integer\">1", "XML section cannot be parsed"},
        {"no type", "<a>1</a>", "bad element"},
        {"unknown type", "<a type=\"Double\">1</a>", "bad element"},
        {"integer text", "<a type=\"Integer\">1x</a>", "bad element"},
        {"integer too large", "<a type=\"Integer\">9223372036854775808</a>", "bad element"},
        {"minimum above maximum", "<a type=\"Integer\" minimum=\"3\" maximum=\"0\"/>", "bad element"},
        {"float text", "<a type=\"Float\">one</a>", "bad element"},
        {"precision", "<a type=\"Float\" precision=\"half\"/>", "bad element"},
        {"zero scale", "<a type=\"ScaledInteger\" scale=\"0\"/>", "bad element"},
        {"record count", "<a type=\"CompressedVector\" recordCount=\"-1\"/>", "bad element"},
        {"child of a number", "<a type=\"Integer\"><b type=\"Integer\"/></a>", "bad element"},
        {"nesting", deeplyNested(70), "XML section cannot be parsed"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = "<e57Root type=\"Structure\">" + c.body + "</e57Root>";
        try {
            e57::Reader reader(fileWithXml(dir, xml));
            ADD_FAILURE() << "opened";
        } catch (const e57::Error& e) {
            EXPECT_EQ(e.code(), c.code) << e.context();
            // Every fault's context names the file.
            EXPECT_NE(e.context().find("fileName="), std::string::npos);
        }
    }
    try {
        // A root element that is not a Structure fails as a parse error.
        e57::Reader reader(fileWithXml(dir, "<e57Root type=\"Integer\">1</e57Root>"));
        ADD_FAILURE() << "opened";
    } catch (const e57::Error& e) {
        EXPECT_EQ(e.code(), "XML section cannot be parsed");
    }
}

} // namespace
