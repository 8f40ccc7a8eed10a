/*
 * Tests the transfer cache. computeFingerprint turns the project, layer, export key, scale and
 * edits into a compact, key-sorted JSON source and its SHA-256 digest. storeCachedCloud files a
 * streamed cloud under that digest in a ".selvox-bridge-cache" directory beside the revision
 * directory. lookupCachedCloud hard-links the cloud into a later revision when the entry and its
 * record still hold up. Comparing file identities shows whether a cloud was linked or written
 * anew. Damaged entries, entries that cannot be placed, and pruning after a run are each checked
 * to end as misses or kept entries, never as failures.
 */
#include "driver/detail/driver.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quelmar::computeFingerprint;
using quelmar::Fingerprint;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

const json kProject = "/data/Survey/Site.x";
const json kLayer = {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "Sken"}, {"count", 2},
                     {"bounds", {{"min", {0, 0, 0}}, {"max", {1, 1, 1}}}}, {"visible", true}};
const json kExportKey = {{"schema", 1}, {"color", 0}, {"brightness", 1.0}};
// One chunk list and no operations: a paint adds to "operations" and leaves count and bounds
// alone, so edits must be part of the fingerprint.
const json kEdits = {{"chunks", json::array({json::array({"a.zst", 2})})}, {"operations", json::array()}};

// Only scale and edits vary between tests; project, layer and export key stay fixed, so equal
// arguments must give equal digests.
Fingerprint sampleFingerprint(double scale = 1.0, const json& edits = kEdits) {
    return computeFingerprint(kProject, kLayer, kExportKey, scale, edits);
}

// Writes a cloud file into a revision directory as a transfer would, then stores it.
fs::path streamAndStore(const fs::path& revision, const Fingerprint& fingerprint, const std::string& content) {
    fs::create_directories(revision);
    // Uses the same file name that later lookups ask for in other revisions, so linked and
    // streamed files can be compared by identity.
    const fs::path output = revision / "cloud-1.gspc";
    writeFile(output, content);
    // The record holds the full fingerprint source rather than the digest; a record naming the
    // digest is treated as damage below.
    const json record = {{"anchor_m", {0.5, 0.5, 0.5}}, {"bytes", content.size()}, {"count", 2},
                         {"fingerprint", fingerprint.source}};
    quelmar::storeCachedCloud(revision, fingerprint.digest, output, record);
    return output;
}

// Equal identities mean two names for one file, which is how a hard-linked cache hit shows.
std::uint64_t inode(const fs::path& path) { return testing_support::fileIdentity(path); }

TEST(CacheFingerprint, IsTheDigestOfTheCompactSortedSource) {
    const Fingerprint fingerprint = sampleFingerprint(0.001);
    // Keys are sorted and there is no whitespace. The export key appears as "appearance", the
    // layer is reduced to its id with name and visible left out, and schema 6 is added.
    const std::string text =
        R"({"appearance":{"brightness":1.0,"color":0,"schema":1},"bounds":{"max":[1,1,1],"min":[0,0,0]},)"
        R"("count":2,"edits":{"chunks":[["a.zst",2]],"operations":[]},"layer":"0123456789abcdef0123456789abcdef",)"
        R"("project":"/data/Survey/Site.x","scale":0.001,"schema":6})";
    EXPECT_EQ(fingerprint.source.dump(), text);
    EXPECT_EQ(fingerprint.digest, quelmar::sha256Hex(text));
    // Pins sha256Hex to a fixed digest of "abc", so the digests above are plain SHA-256 in
    // lowercase hex.
    EXPECT_EQ(quelmar::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CacheFingerprint, ChangesWithEverythingThatShapesTheFile) {
    const std::string base = sampleFingerprint().digest;
    EXPECT_EQ(sampleFingerprint().digest, base);
    EXPECT_NE(sampleFingerprint(0.001).digest, base);
    // Same chunks and no change to count or bounds, only a paint operation, yet the digest must
    // differ.
    EXPECT_NE(sampleFingerprint(1.0, {{"chunks", json::array({json::array({"a.zst", 2})})}, {"operations", {{"paint", 1}}}}).digest, base)
        << "a paint edit keeps count and bounds but must not be served stale";
    json brighter = kExportKey;
    brighter["brightness"] = 1.2;
    EXPECT_NE(computeFingerprint(kProject, kLayer, brighter, 1.0, kEdits).digest, base);
    json integerScale = sampleFingerprint().source;
    // An integer 1 dumps as "1" while 1.0 dumps as "1.0", so the scale must stay a double or equal
    // scales would fall into different entries.
    integerScale["scale"] = 1;
    EXPECT_NE(quelmar::sha256Hex(integerScale.dump()), base) << "1 and 1.0 serialize differently";
}

TEST(TransferCache, ASecondTransferLinksTheCachedCloud) {
    TempDir dir;
    const Fingerprint fingerprint = sampleFingerprint();
    // An empty cache is a miss, and nothing has been stored yet.
    EXPECT_FALSE(quelmar::lookupCachedCloud(dir / "rev1", fingerprint, dir / "rev1" / "cloud-1.gspc"));
    const fs::path first = streamAndStore(dir / "rev1", fingerprint, "GSPC-cloud-bytes");
    const fs::path entry = dir / ".selvox-bridge-cache" / fingerprint.digest;
    // The entry directory is named by the digest, and its complete.json carries the source that
    // produced it.
    EXPECT_EQ(json::parse(readFile(entry / "complete.json")).at("fingerprint"), fingerprint.source);

    fs::create_directory(dir / "rev2");
    const fs::path second = dir / "rev2" / "cloud-1.gspc";
    const std::optional<json> record = quelmar::lookupCachedCloud(dir / "rev2", fingerprint, second);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("anchor_m"), json({0.5, 0.5, 0.5}));
    EXPECT_EQ(inode(second), inode(entry / "cloud.gspc"));
    EXPECT_EQ(inode(first), inode(second));
    if (!testing_support::runningUnderWine()) {
        // Three names for one file: rev1's cloud, the entry's cloud.gspc and rev2's cloud. Link
        // counts are only checked off Wine.
        EXPECT_EQ(fs::hard_link_count(second), 3u);
    }
}

TEST(TransferCache, RevisionsUnderOtherParentsHaveTheirOwnCache) {
    TempDir dir;
    const Fingerprint fingerprint = sampleFingerprint();
    streamAndStore(dir / "a" / "rev1", fingerprint, "cloud");
    fs::create_directories(dir / "b" / "rev2");
    // The cache lives beside the revision, so a revision under another parent does not see dir/a's
    // entry.
    EXPECT_FALSE(quelmar::lookupCachedCloud(dir / "b" / "rev2", fingerprint, dir / "b" / "rev2" / "cloud-1.gspc"));
}

TEST(TransferCache, DamagedEntriesAreMissesAndAreNeverRepaired) {
    struct Case {
        const char* damage;
        void (*apply)(const fs::path& entry, const Fingerprint&);
    };
    // Each case damages one part of a freshly stored entry: a missing or truncated record, a cloud
    // of the wrong size or kind, or a record field of the wrong form.
    const Case cases[] = {
        {"complete.json deleted", [](const fs::path& entry, const Fingerprint&) { fs::remove(entry / "complete.json"); }},
        {"cloud truncated", [](const fs::path& entry, const Fingerprint&) { fs::resize_file(entry / "cloud.gspc", 3); }},
        {"cloud replaced by a directory",
         [](const fs::path& entry, const Fingerprint&) {
             fs::remove(entry / "cloud.gspc");
             fs::create_directory(entry / "cloud.gspc");
         }},
        {"record names the digest instead of the source",
         [](const fs::path& entry, const Fingerprint& fingerprint) {
             json record = json::parse(readFile(entry / "complete.json"));
             record["fingerprint"] = fingerprint.digest;
             writeFile(entry / "complete.json", record.dump());
         }},
        {"record truncated",
         [](const fs::path& entry, const Fingerprint&) {
             const std::string text = readFile(entry / "complete.json");
             writeFile(entry / "complete.json", text.substr(0, text.size() / 2));
         }},
        {"bytes not a number",
         [](const fs::path& entry, const Fingerprint&) {
             json record = json::parse(readFile(entry / "complete.json"));
             // A string "5" is refused even though it reads as the right size ("cloud" is five
             // bytes); bytes must be a JSON number.
             record["bytes"] = "5";
             writeFile(entry / "complete.json", record.dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        TempDir dir;
        const Fingerprint fingerprint = sampleFingerprint();
        streamAndStore(dir / "rev1", fingerprint, "cloud");
        const fs::path entry = dir / ".selvox-bridge-cache" / fingerprint.digest;
        c.apply(entry, fingerprint);

        // A damaged entry must not be served.
        EXPECT_FALSE(quelmar::lookupCachedCloud(dir / "rev2", fingerprint, dir / "rev2" / "cloud-1.gspc"));
        const fs::path again = streamAndStore(dir / "rev2", fingerprint, "cloud");
        // The second store writes a new file rather than reusing the first, so the identities
        // differ.
        EXPECT_NE(inode(again), inode(dir / "rev1" / "cloud-1.gspc"));
        // Still a miss after rev2 stored its cloud: the damaged entry directory already exists, so
        // that store did not refill it.
        EXPECT_FALSE(quelmar::lookupCachedCloud(dir / "rev3", fingerprint, dir / "rev3" / "cloud-1.gspc"))
            << "an existing entry directory is never written into";
    }
}

// Entries that no revision links to any more go after a run, so that deleting packages frees
// their space; entries a revision still links, and entries being filled, stay. Where the volume
// copies instead of linking, nothing tells an unused entry from a used one, and nothing goes.
TEST(TransferCache, EntriesNoRevisionLinksAreDroppedAfterARun) {
    if (testing_support::runningUnderWine())
        GTEST_SKIP() << "link counts under Wine are Wine's";
    TempDir dir;
    const Fingerprint kept = sampleFingerprint(1.0), dropped = sampleFingerprint(0.001), filling = sampleFingerprint(0.01);
    streamAndStore(dir / "old", dropped, "old cloud");
    streamAndStore(dir / "new", kept, "new cloud");
    // An entry directory with no record stands for a run still filling it; pruning must leave it.
    fs::create_directories(dir / ".selvox-bridge-cache" / filling.digest); // claimed by a run still writing
    // Removing the old revision leaves the dropped entry's cloud with no name outside the cache.
    fs::remove_all(dir / "old");

    // Pruning looks at the cache beside the given revision.
    quelmar::pruneTransferCache(dir / "new");
    EXPECT_FALSE(fs::exists(dir / ".selvox-bridge-cache" / dropped.digest));
    EXPECT_TRUE(fs::exists(dir / ".selvox-bridge-cache" / filling.digest));
    fs::create_directory(dir / "new2");
    // The kept entry survives pruning and still links with its content intact.
    ASSERT_TRUE(quelmar::lookupCachedCloud(dir / "new2", kept, dir / "new2" / "cloud-1.gspc"));
    EXPECT_EQ(readFile(dir / "new2" / "cloud-1.gspc"), "new cloud");

    // Copies everywhere, as on a volume without hard links: every file has one name.
    TempDir copies;
    const fs::path entry = copies / ".selvox-bridge-cache" / dropped.digest;
    fs::create_directories(entry);
    writeFile(entry / "cloud.gspc", "cloud");
    // The entry is complete and valid, yet its cloud has one name, just like the revision's
    // unrelated copy, so link counts cannot show it unused.
    writeFile(entry / "complete.json", json{{"bytes", 5}, {"fingerprint", dropped.source}}.dump());
    fs::create_directories(copies / "rev");
    writeFile(copies / "rev" / "cloud-1.gspc", "other cloud");
    quelmar::pruneTransferCache(copies / "rev");
    EXPECT_TRUE(fs::exists(entry / "complete.json"));
}

// A cached cloud that cannot be placed (its entry gone between the check and the link, or no
// folder to place it in) is a miss, never a failure of the run.
TEST(TransferCache, ACloudThatCannotBePlacedIsAMiss) {
    TempDir dir;
    const Fingerprint fingerprint = sampleFingerprint();
    streamAndStore(dir / "rev1", fingerprint, "cloud");
    EXPECT_FALSE(quelmar::lookupCachedCloud(dir / "rev2", fingerprint, dir / "rev2" / "cloud-1.gspc"));
    // The lookup does not create rev2; with no folder to link into, the result is a miss and
    // nothing is made.
    EXPECT_FALSE(fs::exists(dir / "rev2"));
}

} // namespace
