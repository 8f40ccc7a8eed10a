// The progress file as both sides of it see it: the bridge program writes it, the add-on reads it.
#include "package/package.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using quelmar::ProgressReport;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Every member distinct, so that two members swapped or one left out shows.
constexpr ProgressReport kReport{2, 5, 3, 4, 7, 9, 6};
// Members are sorted with no spaces and on one line. From kReport, layer=2, layers=5,
// layer_done=3, layer_total=4, done=7, total=9 and pass=6.
constexpr const char* kReportText =
    R"({"done":7,"layer":2,"layer_done":3,"layer_total":4,"layers":5,"pass":6,"total":9})";

// Writing goes through progress.partial and a rename. Cleanup removes only those two names and
// leaves other files alone. A folder or an absent file reads as nothing, and a missing directory
// makes the write return false rather than throw.
TEST(ProgressFile, IsOneLineOfSortedMembersReplacedWholeAndReadBack) {
    EXPECT_EQ(quelmar::progressDocument(kReport), kReportText);
    TempDir dir;
    ASSERT_TRUE(quelmar::writeProgressFile(dir.path(), kReport));
    EXPECT_EQ(readFile(dir / "progress.json"), kReportText);
    EXPECT_FALSE(fs::exists(dir / "progress.partial"));
    EXPECT_EQ(quelmar::readProgressFile(dir / "progress.json"), kReport);

    const ProgressReport next{3, 5, 0, 0, 100, 0, 1};
    ASSERT_TRUE(quelmar::writeProgressFile(dir.path(), next));
    EXPECT_EQ(quelmar::readProgressFile(dir / "progress.json"), next);

    writeFile(dir / "progress.partial", "{");
    writeFile(dir / "other.json", "{}");
    quelmar::removeProgressFiles(dir.path());
    EXPECT_FALSE(fs::exists(dir / "progress.json"));
    EXPECT_FALSE(fs::exists(dir / "progress.partial"));
    EXPECT_TRUE(fs::exists(dir / "other.json"));
    EXPECT_EQ(quelmar::readProgressFile(dir / "progress.json"), std::nullopt);
    EXPECT_EQ(quelmar::readProgressFile(dir.path()), std::nullopt) << "a folder is no progress file";

    EXPECT_FALSE(quelmar::writeProgressFile(dir / "missing", kReport));
}

TEST(ProgressFile, OnlyAProgressDocumentIsRead) {
    const auto padded = [](std::size_t size) {
        // Pads a valid document to exactly size bytes: the prefix, then x characters, then the two
        // closing characters. A file of kMaxProgressBytes is read, and one byte more is refused.
        std::string text = R"({"done":1,"layer":1,"layers":1,"pass":1,"total":2,"pad":")";
        text += std::string(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    struct Case { std::string text; std::optional<ProgressReport> report; };
    // Negative counts read as 0 and a fractional pass is truncated, so 1.9 becomes 1. A missing
    // layer_done or layer_total reads as 0, but a missing pass, a text value, broken JSON or an
    // array refuses the whole document.
    const Case cases[] = {
        {kReportText, kReport},
        {R"({"done":5,"layer":1,"layers":1,"pass":1,"total":0})", ProgressReport{1, 1, 0, 0, 5, 0, 1}},
        {R"({"done":-4,"layer":1,"layer_done":-1,"layers":1,"pass":1.9,"total":10})",
         ProgressReport{1, 1, 0, 0, 0, 10, 1}},
        {R"({"done":400,"layer":1,"layers":1,"total":1000})", std::nullopt},
        {R"({"done":1,"layer":1,"layer_total":"7","layers":1,"pass":1,"total":2})", std::nullopt},
        {R"({"done":"400","layer":1,"layers":1,"pass":1,"total":1000})", std::nullopt},
        {R"({"done":400,"lay)", std::nullopt},
        {"", std::nullopt},
        {"[400, 1000]", std::nullopt},
        {padded(quelmar::kMaxProgressBytes), ProgressReport{1, 1, 0, 0, 1, 2, 1}},
        {padded(quelmar::kMaxProgressBytes + 1), std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        // The string parser and the file reader must agree on every case.
        EXPECT_EQ(quelmar::parseProgressDocument(c.text), c.report);
        writeFile(dir / "progress.json", c.text);
        EXPECT_EQ(quelmar::readProgressFile(dir / "progress.json"), c.report);
    }
}

} // namespace
